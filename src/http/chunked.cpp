#include "http/chunked.h"

#include <cstring>

#include "base/ascii.h"

namespace bgfetch::http {
using ascii::HexValue;

void ChunkedDecoder::EndSizeLine()
{
    // RFC 9112 7.1: the last chunk has size 0 and is followed by the trailer section.
    state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
}

ChunkedDecoder::Status ChunkedDecoder::Decode(const char* in, std::size_t size, char* out,
                                              std::size_t* consumed, std::size_t* produced)
{
    *consumed = 0;
    *produced = 0;
    if (status_ != Status::NeedMore) {
        return status_;
    }
    // Both counts reach the caller only when the input runs out or the body ends; a failure leaves
    // them at 0, even if data was already moved.
    std::size_t i = 0;
    std::size_t written = 0;
    while (i < size) {
        char c = in[i];
        switch (state_) {
            case State::Size: {
                int value = HexValue(c);
                if (value >= 0) {
                    if (digits_ == kMaxChunkSizeDigits) return Fail();
                    // Each digit shifts the earlier ones up by four bits: "1a" gives 1, then 16 +
                    // 10 = 26. The digit bound above keeps the shift from losing high bits.
                    remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(value);
                    ++digits_;
                    ++i;
                    break;
                }
                // RFC 9112 7.1: chunk-size is 1*HEXDIG.
                if (digits_ == 0) return Fail();
                // A wrapped sum would look small to a caller that holds announcedTotal() against
                // its size limit.
                if (announcedTotal_ > UINT64_MAX - remaining_) return Fail();
                announcedTotal_ += remaining_;
                // The byte is not consumed here: the next pass reads it again as a blank, a
                // semicolon or the line's end.
                state_ = State::SizeBlanks;
                break;
            }
            case State::SizeBlanks:
            case State::Extension:
                // RFC 9112 7.1.1: a chunk-ext after ";" (with optional white space before it) is
                // skipped, within a bound.
                if (c == '\r') {
                    state_ = State::SizeLineEnd;
                } else if (c == '\n') {
                    EndSizeLine();
                } else if (state_ == State::SizeBlanks && c != ';' && c != ' ' && c != '\t') {
                    return Fail();
                } else {
                    if (c == ';') state_ = State::Extension;
                    if (++lineExtra_ > kMaxChunkLineExtra) return Fail();
                }
                ++i;
                break;
            case State::SizeLineEnd:
                if (c != '\n') return Fail();
                EndSizeLine();
                ++i;
                break;
            case State::Data: {
                std::size_t available = size - i;
                // Compared in 64 bits before narrowing, since a chunk may be larger than size_t
                // can hold.
                std::size_t take =
                    remaining_ < available ? static_cast<std::size_t>(remaining_) : available;
                // Decoding in place, source and target can overlap, hence memmove; they coincide
                // when a call resumes inside a chunk.
                if (out + written != in + i) {
                    std::memmove(out + written, in + i, take);
                }
                written += take;
                i += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::DataEnd;
                break;
            }
            case State::DataEnd:
                if (c == '\r') {
                    state_ = State::DataEndLf;
                } else if (c == '\n') {
                    state_ = State::Size;
                } else {
                    return Fail();
                }
                // Reset for the next size line on the CR path too, as DataEndLf does not do it.
                // remaining_ is already 0.
                digits_ = 0;
                lineExtra_ = 0;
                ++i;
                break;
            case State::DataEndLf:
                if (c != '\n') return Fail();
                state_ = State::Size;
                ++i;
                break;
            case State::TrailerStart:
            case State::Trailer:
                // Counts over all trailer lines together, line ends included, and is never reset.
                if (++trailerSize_ > kMaxTrailer) return Fail();
                if (c == '\r') {
                    state_ = state_ == State::TrailerStart ? State::FinalLf : State::TrailerLf;
                } else if (c == '\n') {
                    if (state_ == State::TrailerStart) {
                        *consumed = i + 1;
                        *produced = written;
                        return status_ = Status::Done;
                    }
                    state_ = State::TrailerStart;
                } else {
                    state_ = State::Trailer;
                }
                ++i;
                break;
            case State::TrailerLf:
            case State::FinalLf:
                if (++trailerSize_ > kMaxTrailer) return Fail();
                if (c != '\n') return Fail();
                if (state_ == State::FinalLf) {
                    *consumed = i + 1;
                    *produced = written;
                    return status_ = Status::Done;
                }
                state_ = State::TrailerStart;
                ++i;
                break;
        }
    }
    *consumed = i;
    *produced = written;
    return status_;
}

}  // namespace bgfetch::http
