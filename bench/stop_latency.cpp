// Stop latency: how long HttpCloseHandle, or a superseding HttpRequest, holds the host's thread
// while the server stalls a transfer in its header block, in a Content-Length body, in a chunked
// body or in a body ended by closing. Each stop is timed on its own; the listener's calls must
// end with OnCancel and nothing may follow it.
//
// The state "handshake" needs no server: this program listens on a loopback port of its own,
// accepts, reads the client's first TLS record (its ClientHello) and never answers, so each
// https:// transfer sits in its TLS handshake when the stop comes.
//
//   --port P [--stops N] [--states header,length,chunked,close,handshake] [--how close,supersede]
//   [--settle-ms M]   time given to the worker to sit down in its network wait (5)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bgfetch.h"
#include "common.h"

namespace {

// What the server sends of a stalled body before it stops: see server.cpp.
constexpr std::uint32_t kStallBody = 65536;

class StopListener final : public HttpListener {
public:
    void OnComplete(const char*, uint32_t) override
    {
        NoteCall();
        completions.fetch_add(1);
    }
    void OnProgress(int32_t, uint32_t receivedSoFar) override
    {
        NoteCall();
        progressCalls.fetch_add(1);
        received.store(receivedSoFar);
    }
    void OnCancel() override
    {
        NoteCall();
        cancels.fetch_add(1);
    }
    std::uint64_t Calls() const { return progressCalls.load() + completions.load() + cancels.load(); }

    std::atomic<std::uint64_t> progressCalls{0};
    std::atomic<std::uint32_t> received{0};
    std::atomic<int> completions{0};
    std::atomic<int> cancels{0};
    std::atomic<bool> afterCancel{false};

private:
    void NoteCall()
    {
        if (cancels.load() != 0) {
            afterCancel.store(true);
        }
    }
};

// Accepts every connection, reads what arrives and answers nothing; a connection is closed
// when its client hangs up. Counts the connections that have sent something: once a new one has,
// its client has written its ClientHello and waits for the server's answer.
class SilentServer {
public:
    SilentServer() = default;
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer()
    {
        if (thread_.joinable()) {
            stopping_.store(true);
            thread_.join();
        }
        for (const Peer& peer : peers_) {
            close(peer.fd);
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }

    // The port, or 0 when no listener could be made.
    std::uint16_t Start()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 64) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 0;
        }
        thread_ = std::thread([this] { Serve(); });
        return ntohs(address.sin_port);
    }

    std::uint64_t Heard() const { return heard_.load(); }

private:
    struct Peer {
        int fd;
        bool heard;
    };

    void Serve()
    {
        std::vector<pollfd> polled;
        char scratch[4096];
        while (!stopping_.load()) {
            polled.assign(1, pollfd{listener_, POLLIN, 0});
            for (const Peer& peer : peers_) {
                polled.push_back(pollfd{peer.fd, POLLIN, 0});
            }
            if (poll(polled.data(), polled.size(), 20) <= 0) {
                continue;
            }
            // Peers first, by index: an accept below appends to peers_.
            for (std::size_t i = peers_.size(); i-- > 0;) {
                if (polled[i + 1].revents == 0) {
                    continue;
                }
                ssize_t got = recv(peers_[i].fd, scratch, sizeof scratch, 0);
                if (got > 0) {
                    if (!peers_[i].heard) {
                        peers_[i].heard = true;
                        heard_.fetch_add(1);
                    }
                    continue;
                }
                close(peers_[i].fd);
                peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if ((polled[0].revents & POLLIN) != 0) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    peers_.push_back(Peer{fd, false});
                }
            }
        }
    }

    int listener_ = -1;
    std::thread thread_;
    std::vector<Peer> peers_;  // the serving thread's alone
    std::atomic<std::uint64_t> heard_{0};
    std::atomic<bool> stopping_{false};
};

SilentServer* gSilent = nullptr;  // for the state "handshake"

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ',')) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

// Waits until the transfer has reached the stalled state, then a little longer, so that the
// worker sits in its network wait when the stop comes. False when it never gets there.
// In the handshake no progress call comes: the silent server has heard from one more
// connection than `heardBefore`.
bool WaitStalled(const StopListener& listener, const std::string& state, int settleMs,
                 std::uint64_t heardBefore)
{
    const bool wantsBody = state == "length" || state == "close";
    const double deadline = bench::NowSeconds() + 5;
    for (;;) {
        bool there = state == "handshake"
                         ? gSilent->Heard() > heardBefore
                         : listener.progressCalls.load() >= 1 &&
                               (!wantsBody || listener.received.load() >= kStallBody - 8192);
        if (there) {
            break;
        }
        if (bench::NowSeconds() > deadline || listener.cancels.load() != 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A chunked body makes no progress calls; its 64 KiB drain in far less than this.
    int settle = state == "chunked" ? std::max(settleMs, 20) : settleMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(settle));
    return true;
}

std::uint64_t Heard()
{
    return gSilent != nullptr ? gSilent->Heard() : 0;
}

// A stopped transfer heard OnCancel once, last, and no OnComplete.
bool EndedByCancel(const StopListener& listener)
{
    return listener.cancels.load() == 1 && listener.completions.load() == 0 &&
           !listener.afterCancel.load();
}

struct Figures {
    double median = 0;
    double p90 = 0;
    double worst = 0;
};

Figures Summarise(std::vector<double> ms)
{
    Figures figures;
    if (ms.empty()) {
        return figures;
    }
    std::sort(ms.begin(), ms.end());
    figures.median = ms[ms.size() / 2];
    figures.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    figures.worst = ms.back();
    return figures;
}

// Stops by HttpCloseHandle, a fresh handle for each stop.
bool StopByClose(const std::string& url, const std::string& state, std::uint64_t stops,
                 int settleMs, std::vector<double>* ms)
{
    std::vector<std::unique_ptr<StopListener>> kept;
    std::vector<std::uint64_t> callsAtClose;
    for (std::uint64_t i = 0; i < stops; ++i) {
        kept.push_back(std::make_unique<StopListener>());
        StopListener& listener = *kept.back();
        HttpHandle* handle = HttpOpenHandle();
        const std::uint64_t heard = Heard();
        if (handle == nullptr || HttpRequest(handle, url.c_str(), &listener) == nullptr) {
            std::fprintf(stderr, "stop: could not start a request\n");
            return false;
        }
        bool stalled = WaitStalled(listener, state, settleMs, heard);
        double start = bench::NowSeconds();
        HttpCloseHandle(handle);
        ms->push_back((bench::NowSeconds() - start) * 1000);
        if (!stalled || !EndedByCancel(listener)) {
            std::fprintf(stderr, "stop %s by close #%llu: stalled %d, cancels %d, completions %d\n",
                         state.c_str(), static_cast<unsigned long long>(i), stalled,
                         listener.cancels.load(), listener.completions.load());
            return false;
        }
        callsAtClose.push_back(listener.Calls());
    }
    // Nothing may reach a listener once its handle is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i]->Calls() != callsAtClose[i]) {
            std::fprintf(stderr, "stop %s by close: a call came after HttpCloseHandle\n", state.c_str());
            return false;
        }
    }
    return true;
}

// Stops by superseding: each new HttpRequest on one handle stops the stalled transfer before it.
bool StopBySupersede(const std::string& url, const std::string& state, std::uint64_t stops,
                     int settleMs, std::vector<double>* ms)
{
    std::vector<std::unique_ptr<StopListener>> kept;
    kept.push_back(std::make_unique<StopListener>());
    HttpHandle* handle = HttpOpenHandle();
    std::uint64_t heard = Heard();
    if (handle == nullptr || HttpRequest(handle, url.c_str(), kept.back().get()) == nullptr) {
        std::fprintf(stderr, "stop: could not start a request\n");
        return false;
    }
    bool good = true;
    for (std::uint64_t i = 0; i < stops && good; ++i) {
        StopListener& previous = *kept.back();
        bool stalled = WaitStalled(previous, state, settleMs, heard);
        kept.push_back(std::make_unique<StopListener>());
        heard = Heard();
        double start = bench::NowSeconds();
        void* thread = HttpRequest(handle, url.c_str(), kept.back().get());
        ms->push_back((bench::NowSeconds() - start) * 1000);
        // The superseded transfer is over by the time HttpRequest returns.
        good = stalled && thread != nullptr && EndedByCancel(previous);
        if (!good) {
            std::fprintf(stderr, "stop %s by supersede #%llu: stalled %d, cancels %d, completions %d\n",
                         state.c_str(), static_cast<unsigned long long>(i), stalled,
                         previous.cancels.load(), previous.completions.load());
        }
    }
    HttpCloseHandle(handle);
    return good && EndedByCancel(*kept.back());
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Options options(argc, argv);
    std::uint64_t port = options.Number("port", 0);
    std::uint64_t stops = options.Number("stops", 50);
    int settleMs = static_cast<int>(options.Number("settle-ms", 5));
    if (port == 0 || stops == 0) {
        std::fprintf(stderr, "usage: --port P [--stops N] [--states ...] [--how close,supersede]\n");
        return 2;
    }
    bool good = true;
    SilentServer silent;
    std::uint16_t silentPort = 0;
    for (const std::string& state : Split(options.Text("states", "header,length,chunked,close"))) {
        std::string url = bench::LoopbackUrl(port, "/stall/" + state);
        if (state == "handshake") {
            if (silentPort == 0 && (silentPort = silent.Start()) == 0) {
                return bench::Bad("stop latency: no listener for the handshake");
            }
            gSilent = &silent;
            url = "https://127.0.0.1:" + std::to_string(silentPort) + "/";
        }
        for (const std::string& how : Split(options.Text("how", "close,supersede"))) {
            std::vector<double> ms;
            bool ran = how == "close" ? StopByClose(url, state, stops, settleMs, &ms)
                                      : StopBySupersede(url, state, stops, settleMs, &ms);
            Figures figures = Summarise(ms);
            std::printf("stop state=%s how=%s stops=%zu median_ms=%.3f p90_ms=%.3f worst_ms=%.3f%s\n",
                        state.c_str(), how.c_str(), ms.size(), figures.median, figures.p90,
                        figures.worst, ran ? "" : " BAD");
            std::fflush(stdout);
            good = good && ran;
        }
    }
    return good ? 0 : bench::Bad("stop latency: a stopped transfer did not end with OnCancel alone");
}
