#include "http/byte_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/memory.h"

namespace bgfetch::http {

constexpr std::size_t kMinCapacity = 4096;
// How far ahead of the receives pages are made ready: as far as what has arrived, from 256 KiB
// up to 4 MiB. So a long body costs a call per 4 MiB, and one that stalls early holds, and gives
// back when it is stopped, little more than it received.
constexpr std::size_t kPrepareAheadMin = std::size_t{256} << 10;
constexpr std::size_t kPrepareAhead = std::size_t{4} << 20;

ByteBuffer::~ByteBuffer()
{
    platform::FreeBlock(data_, capacity_);
}

bool ByteBuffer::Reserve(std::size_t capacity, std::size_t expected)
{
    if (capacity <= capacity_) {
        return true;
    }
    if (capacity > limit_) {
        return false;
    }
    char* grown = platform::GrowBlock(data_, capacity_, capacity, expected);
    if (grown == nullptr) {
        return false;
    }
    if (grown != data_ && prepared_ > size_) {
        // Moved by a copy, perhaps, which took only the bytes in use.
        prepared_ = size_;
    }
    data_ = grown;
    capacity_ = capacity;
    return true;
}

void ByteBuffer::Prepare(std::size_t end)
{
    const std::size_t ahead = std::clamp(end, kPrepareAheadMin, kPrepareAhead);
    const std::size_t to = capacity_ - end > ahead ? end + ahead : capacity_;
    platform::PrepareBlock(data_, capacity_, prepared_, to);
    prepared_ = to;
}

Failure ByteBuffer::ReserveMore(std::size_t extra, std::size_t expected)
{
    if (extra <= capacity_ - size_) {
        if (size_ + extra > prepared_) Prepare(size_ + extra);
        return Failure::None;
    }
    if (extra > limit_ - size_) {
        return Failure::ResponseTooLarge;
    }
    // Doubling keeps the number of moves logarithmic; pages past those prepared ahead of the
    // receives take no memory until they are written.
    const std::size_t needed = size_ + extra;
    std::size_t grown =
        capacity_ + (capacity_ < limit_ - capacity_ ? capacity_ : limit_ - capacity_);
    if (grown < kMinCapacity) grown = kMinCapacity < limit_ ? kMinCapacity : limit_;
    if (expected >= needed && grown > expected) grown = expected;
    if (grown < needed) grown = needed;
    if (!Reserve(grown, expected) && !Reserve(needed, expected)) {
        return Failure::OutOfMemory;
    }
    Prepare(needed);
    return Failure::None;
}

void ByteBuffer::Release()
{
    platform::FreeBlock(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    prepared_ = 0;
}

void ByteBuffer::EraseFront(std::size_t count)
{
    if (count >= size_) {
        size_ = 0;
        return;
    }
    std::memmove(data_, data_ + count, size_ - count);
    size_ -= count;
}

}  // namespace bgfetch::http
