// Pieces shared by the benchmark server and clients: the body pattern and its cheap check,
// command-line options, a clock, the URLs of the server's paths, the growing buffer of the
// reference clients and the one-line report every client prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace bench {

// Body byte at offset i is i % kPatternPeriod. A prime period keeps the pattern out of step with
// every power-of-two block, so a block delivered twice or dropped shows.
constexpr std::uint64_t kPatternPeriod = 251;
// Every kCheckStride-th byte is checked: one cache line in 16 pages, so the check stays far below
// the transfer's own cost.
constexpr std::uint64_t kCheckStride = 65521;

inline void FillPattern(char* data, std::size_t size, std::uint64_t offset)
{
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((offset + i) % kPatternPeriod);
    }
}

inline bool PatternAt(const char* data, std::uint64_t i)
{
    return static_cast<unsigned char>(data[i]) == i % kPatternPeriod;
}

// Length, the terminating 0 byte, and a sample of the pattern (first, last and every stride;
// a stride of 1 checks every byte).
inline bool CheckBody(const char* data, std::uint64_t length, std::uint64_t expected,
                      std::uint64_t stride = kCheckStride)
{
    if (length != expected || data[length] != 0) {
        return false;
    }
    for (std::uint64_t i = 0; i < length; i += stride) {
        if (!PatternAt(data, i)) {
            return false;
        }
    }
    return length == 0 || PatternAt(data, length - 1);
}

inline double NowSeconds()
{
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// "--name value" pairs and bare "--flag"s.
class Options {
public:
    Options(int argc, char** argv)
    {
        for (int i = 1; i < argc; ++i) {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0) {
                std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
                std::exit(2);
            }
            key.erase(0, 2);
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                values_[key] = argv[++i];
            } else {
                values_[key] = "";
            }
        }
    }
    bool Has(const std::string& key) const { return values_.count(key) != 0; }
    std::string Text(const std::string& key, const std::string& fallback) const
    {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }
    // Accepts a K, M or G suffix (binary multiples).
    std::uint64_t Number(const std::string& key, std::uint64_t fallback) const
    {
        auto it = values_.find(key);
        if (it == values_.end()) {
            return fallback;
        }
        char* end = nullptr;
        std::uint64_t value = std::strtoull(it->second.c_str(), &end, 10);
        switch (*end) {
        case 'K': case 'k': value <<= 10; break;
        case 'M': case 'm': value <<= 20; break;
        case 'G': case 'g': value <<= 30; break;
        default: break;
        }
        return value;
    }
    double Real(const std::string& key, double fallback) const
    {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : std::atof(it->second.c_str());
    }

private:
    std::map<std::string, std::string> values_;
};

inline std::string BytesPath(std::uint64_t size, const std::string& framing)
{
    return "/bytes/" + std::to_string(size) + "?framing=" + framing;
}

inline std::string LoopbackUrl(std::uint64_t port, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The reference clients' body buffer: plain malloc/realloc, doubling, reserved whole when the
// length is known. The C library grows large blocks by remapping, so no old copy lingers.
class GrowBuffer {
public:
    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    ~GrowBuffer() { std::free(data_); }

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    char* end() { return data_ + size_; }
    bool Reserve(std::size_t capacity)
    {
        if (capacity <= capacity_) {
            return true;
        }
        char* grown = static_cast<char*>(std::realloc(data_, capacity));
        if (grown == nullptr) {
            return false;
        }
        data_ = grown;
        capacity_ = capacity;
        return true;
    }
    bool ReserveMore(std::size_t extra)
    {
        if (extra <= capacity_ - size_) {
            return true;
        }
        std::size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
        return Reserve(grown < size_ + extra ? size_ + extra : grown);
    }
    void Commit(std::size_t count) { size_ += count; }
    void Truncate(std::size_t size)
    {
        if (size < size_) {
            size_ = size;
        }
    }
    bool Append(const char* data, std::size_t count)
    {
        if (!ReserveMore(count)) {
            return false;
        }
        std::memcpy(end(), data, count);
        size_ += count;
        return true;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The host's copy of a body: a fresh buffer of length + 1 with a 0 byte at the end, checked and
// freed at once, as the library's OnComplete copy is.
inline bool CopyAndCheck(const char* body, std::size_t length, std::uint64_t expected,
                         std::uint64_t stride = kCheckStride)
{
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        return false;
    }
    if (length != 0) {
        std::memcpy(copy, body, length);
    }
    copy[length] = 0;
    bool good = CheckBody(copy, length, expected, stride);
    std::free(copy);
    return good;
}

// What every client prints on success, one line that bench/run reads.
inline void PrintReport(std::uint64_t requests, std::uint64_t bytes, double seconds)
{
    std::printf("ok requests=%llu bytes=%llu seconds=%.6f\n",
                static_cast<unsigned long long>(requests), static_cast<unsigned long long>(bytes),
                seconds);
}

inline int Bad(const char* what)
{
    std::fprintf(stderr, "BAD: %s\n", what);
    return 1;
}

// The options every client takes: --port P --size N --framing F [--count C] [--parallel P].
// C rounds, one after the other, each of P transfers at once. --url U fetches U in place of the
// loopback server's path (another server, https://); the clients that speak HTTP themselves
// (raw, floor) take only the server's paths. --check-all checks every byte of a body, not a
// sample (for a body put together from pieces, as a resumed download is).
struct ClientOptions {
    std::uint64_t port = 0;
    std::uint64_t size = 0;
    std::string framing = "length";
    std::uint64_t count = 1;
    std::uint64_t parallel = 1;
    std::string path;
    std::string url;
    std::uint64_t checkStride = kCheckStride;

    static ClientOptions From(const Options& options)
    {
        ClientOptions o;
        o.port = options.Number("port", 0);
        o.size = options.Number("size", 1024);
        o.framing = options.Text("framing", "length");
        o.count = options.Number("count", 1);
        o.parallel = options.Number("parallel", 1);
        o.path = BytesPath(o.size, o.framing);
        o.url = options.Text("url", "");
        o.checkStride = options.Has("check-all") ? 1 : kCheckStride;
        if ((o.port == 0 && o.url.empty()) || o.count == 0 || o.parallel == 0) {
            std::fprintf(stderr, "usage: --port P | --url U [--size N] "
                                 "[--framing length|chunked|close] [--count C] [--parallel P]\n");
            std::exit(2);
        }
        if (o.url.empty()) {
            o.url = LoopbackUrl(o.port, o.path);
        }
        return o;
    }
};

}  // namespace bench
