// Decoding of the chunked transfer coding (RFC 9112 7.1). No I/O: fed bytes as they arrive, it
// writes the chunks' data out and reports when the last chunk and its trailer have ended.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bgfetch::http {

// Bounds on the parts of a chunked body that carry no data.
constexpr std::size_t kMaxChunkSizeDigits = 16;   // a chunk size always fits 64 bits
constexpr std::size_t kMaxChunkLineExtra = 4096;  // chunk extensions after the size
constexpr std::size_t kMaxTrailer = 64 * 1024;    // the trailer and the blank line after it

class ChunkedDecoder {
public:
    enum class Status { NeedMore, Done, Failed };

    // Decodes `size` bytes from `in`, writing chunk data to `out`, which may be `in` itself or
    // lie before it (the data is moved down in place). `*consumed` is set to the input bytes
    // used, all of them unless Done, when the rest follows the body; `*produced` to the data
    // bytes written. Once Done or Failed, it stays so.
    Status Decode(const char* in, std::size_t size, char* out, std::size_t* consumed,
                  std::size_t* produced);

    Status status() const { return status_; }
    // The sum of the chunk sizes seen so far, data received or not.
    std::uint64_t announcedTotal() const { return announcedTotal_; }

private:
    enum class State {
        Size,          // hex digits of the chunk size
        SizeBlanks,    // white space after the size, before ";" or the line end
        Extension,     // ";" and what follows, up to the line end
        SizeLineEnd,   // LF after a CR of the size line
        Data,          // chunk data
        DataEnd,       // CR LF (or LF) after the data
        DataEndLf,     // LF after that CR
        TrailerStart,  // start of a trailer line, or the blank line that ends the body
        Trailer,       // inside a trailer line
        TrailerLf,     // LF after a CR of a trailer line
        FinalLf,       // LF after the CR of the final blank line
    };

    Status Fail() { return status_ = Status::Failed; }
    void EndSizeLine();

    State state_ = State::Size;
    Status status_ = Status::NeedMore;
    std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
    std::uint64_t announcedTotal_ = 0;
    std::size_t digits_ = 0;
    std::size_t lineExtra_ = 0;
    std::size_t trailerSize_ = 0;
};

}  // namespace bgfetch::http
