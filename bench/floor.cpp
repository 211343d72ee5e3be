// What a large download costs at the least, and what each part of that costs: one GET of a
// Content-Length body on the calling thread, without parsing beyond the header block's end, its
// body received into memory that `--memory` chooses:
//
//   fresh      one buffer of the body's length, mapped before the first receive: the limit of a
//              plain receive loop that delivers the body in one piece
//   prepared   the same, its pages faulted in 4 MiB at a time ahead of the receives, in one call
//              each (MADV_POPULATE_WRITE), as the library does
//   huge       fresh, advised to use transparent huge pages
//   reused     one buffer of `--receive` bytes for every receive: the receives alone, no new memory
//   none       no network at all: the first touch of the body's length of fresh memory alone
//
// `--receive` is the size of each receive (4096, as the library's). Prints the bench clients'
// "ok" line; the body is checked like theirs, except for `reused` and `none`.
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common.h"

namespace {

constexpr std::size_t kPrepareAhead = std::size_t{4} << 20;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

char* MapFresh(std::size_t size, bool huge)
{
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    if (huge) madvise(block, size, MADV_HUGEPAGE);
#else
    (void)huge;
#endif
    return static_cast<char*>(block);
}

int Connect(std::uint64_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The header block, received in pieces of 2048 bytes; what came after it goes to `body`.
// The body's length, or 0 on failure.
std::size_t ReceiveHead(int fd, std::string* body)
{
    std::string head;
    char piece[2048];
    for (;;) {
        const ssize_t got = recv(fd, piece, sizeof piece, 0);
        if (got <= 0) return 0;
        head.append(piece, static_cast<std::size_t>(got));
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const std::size_t at = head.find("Content-Length: ");
        if (at == std::string::npos || at > end) return 0;
        body->assign(head, end + 4, std::string::npos);
        return std::strtoull(head.c_str() + at + 16, nullptr, 10);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Options options(argc, argv);
    const std::uint64_t port = options.Number("port", 0);
    const std::size_t size = options.Number("size", 1 << 20);
    const std::size_t receive = options.Number("receive", 4096);
    const std::string memory = options.Text("memory", "fresh");
    const bool network = memory != "none";
    if ((network && port == 0) || receive == 0 ||
        (memory != "fresh" && memory != "prepared" && memory != "huge" && memory != "reused" &&
         memory != "none")) {
        std::fprintf(stderr,
                     "usage: --port P [--size N] [--receive R] "
                     "[--memory fresh|prepared|huge|reused|none]\n");
        return 2;
    }
    const double start = bench::NowSeconds();
    if (!network) {
        char* block = MapFresh(size, false);
        if (block == nullptr) return bench::Bad("no memory");
        for (std::size_t i = 0; i < size; i += 4096) block[i] = 1;
        bench::PrintReport(1, size, bench::NowSeconds() - start);
        return 0;
    }
    const int fd = Connect(port);
    if (fd < 0) return bench::Bad("no connection");
    const std::string request =
        "GET " + bench::BytesPath(size, "length") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return bench::Bad("request not sent");
    }
    std::string early;
    if (ReceiveHead(fd, &early) != size || early.size() > size) {
        return bench::Bad("no header block announcing the body's length");
    }
    const bool reused = memory == "reused";
    // Room for the 0 byte after the body, as a client that hands it over as text keeps.
    char* body =
        reused ? static_cast<char*>(std::malloc(receive)) : MapFresh(size + 1, memory == "huge");
    if (body == nullptr) return bench::Bad("no memory");
    std::size_t have = early.size();
    if (!reused) std::memcpy(body, early.data(), have);
    const std::size_t ahead = memory == "prepared" ? kPrepareAhead : 0;
    std::size_t prepared = 0;  // a multiple of the page size, or the body's end
    while (have < size) {
        const std::size_t want = size - have < receive ? size - have : receive;
        if (ahead != 0 && have + want > prepared) {
            const std::size_t step = size + 1 - prepared < ahead ? size + 1 - prepared : ahead;
            madvise(body + prepared, step, kPopulateWrite);
            prepared += step;
        }
        const ssize_t got = recv(fd, reused ? body : body + have, want, 0);
        if (got <= 0) return bench::Bad("the body ended early");
        have += static_cast<std::size_t>(got);
    }
    close(fd);
    if (!reused) body[size] = 0;
    if (!reused && !bench::CheckBody(body, size, size)) return bench::Bad("wrong body");
    bench::PrintReport(1, size, bench::NowSeconds() - start);
    return 0;
}
