// A growable byte buffer with a ceiling, for a response as it is received. Its bytes are not
// zero-filled, and growing it never holds the old and the new block at once where the system can
// grow a block in place (see platform/memory.h).
#pragma once

#include <cstddef>
#include <utility>

#include "http/failure.h"

namespace bgfetch::http {

class ByteBuffer {
public:
    explicit ByteBuffer(std::size_t limit) : limit_(limit) {}
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t limit() const { return limit_; }

    // Makes room for `capacity` bytes in all, in a block placed so that it can grow to
    // `expected` bytes without a copy (0: the final size is not known). False beyond the limit
    // or out of memory; the contents are kept either way.
    bool Reserve(std::size_t capacity, std::size_t expected = 0);
    // Makes room for `extra` bytes past the end, doubling the capacity, but not past `expected`
    // when the final size is known (0: it is not). So the capacity stays below twice what the
    // buffer holds (or its first reservation), and a body of a known size reaches it in a
    // logarithmic number of steps, which the platform's blocks take in place where they can.
    // ResponseTooLarge beyond the limit, OutOfMemory when the system has no such block; the
    // contents are kept either way.
    Failure ReserveMore(std::size_t extra, std::size_t expected = 0);
    // The first byte past the contents, where the next bytes go after ReserveMore.
    char* end() { return data_ + size_; }
    // Adds `count` bytes written at end().
    void Commit(std::size_t count) { size_ += count; }
    void Truncate(std::size_t size)
    {
        if (size < size_) size_ = size;
    }
    // Drops the first `count` bytes.
    void EraseFront(std::size_t count);
    void Clear() { size_ = 0; }
    // Gives the block back; the buffer is empty and may grow again.
    void Release();
    // Trades blocks and contents with `other`, whose limit is the same.
    void Swap(ByteBuffer& other)
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(prepared_, other.prepared_);
    }

private:
    // The bytes up to `end` are about to be written: makes their pages ready at once, and those of
    // up to 4 MiB after them (see kPrepareAhead).
    void Prepare(std::size_t end);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    // Bytes from the start whose pages are made ready ahead of the receives (see Prepare).
    std::size_t prepared_ = 0;
    std::size_t limit_;
};

}  // namespace bgfetch::http
