// One download of the tool: the listener that the library calls on the worker thread, the
// writing of its body, and what the main thread reads of it for the bars and the end line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "bgfetch.h"
#include "progress.h"

namespace bgfetch::tool {

using Clock = std::chrono::steady_clock;

// Where a body goes.
struct Output {
    enum class Kind {
        StandardOutput,
        File,     // -o FILE: replaces FILE (a device or a pipe is written straight to)
        NewFile,  // several URLs: the first free name of `path`, `path`.1, `path`.2, ...
    };
    Kind kind = Kind::StandardOutput;
    std::string path;
    int firstIndex = 0;  // NewFile: the number tried first (0 is `path` itself)
};

struct WriteResult {
    int error = 0;          // an errno value, 0 when the whole body was written
    std::string writtenTo;  // the name shown on the end line
};

// Writes a whole body. A file is first written beside its target under a temporary name and
// renamed over the target only once every byte is in, so that a failure leaves whatever was
// there before; only the temporary file is removed. A NewFile never replaces an existing file.
WriteResult WriteBody(const Output& output, const char* data, std::size_t length);

// The name a body is saved under when several URLs are given: the last segment of the path,
// without query or fragment; "index.html" when there is none. Characters that no file system
// takes in a name become '_'.
std::string NameFromUrl(const std::string& url);

// `name` for 0, "name.N" for N.
std::string NumberedName(const std::string& name, int index);

// The first N from which NumberedName(name, N) is neither in `taken` nor on disk.
int FirstFreeIndex(const std::string& name, const std::set<std::string>& taken);

class Transfer final : public HttpListener {
public:
    // `url` as given, for the lines printed; `requestUrl` as handed to the library.
    // `warnBinary`: standard output is a terminal that was not asked for with "-o -".
    Transfer(std::string url, std::string requestUrl, Output output, std::string label,
             bool warnBinary);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { Close(); }

    // Worker thread. The buffer is the library's until this returns, so the body is written out
    // here.
    void OnComplete(const char* data, uint32_t length) override;
    // Worker thread, after each receive.
    void OnProgress(int32_t announcedLength, uint32_t receivedSoFar) override;
    // Worker thread, last call of a transfer that Close stopped.
    void OnCancel() override;

    // Main thread from here on.
    void Start();
    // True once the worker has ended, waiting up to `timeoutMs` for it.
    bool Ended(std::uint32_t timeoutMs) const;
    // Stops the transfer if it still runs; afterwards no listener call comes any more. A transfer
    // that ended by itself leaves its cause for the end line.
    void Close();
    bool Delivered() const;
    // The end line; empty when `quiet` and nothing went wrong. After Close only.
    std::string EndLine(bool quiet) const;
    // The numbers of the bar at `now`.
    BarState Bar(Clock::time_point now);

    const std::string& Label() const { return label_; }

private:
    const std::string url_;
    const std::string requestUrl_;
    const Output output_;
    const std::string label_;
    const bool warnBinary_;

    std::atomic<std::int32_t> announced_{0};
    std::atomic<std::uint32_t> received_{0};
    std::atomic<bool> heard_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> completed_{false};
    std::uint32_t deliveredLength_ = 0;  // published by completed_
    WriteResult written_;                // published by completed_
    Clock::time_point completedAt_{};    // published by completed_

    HttpHandle* handle_ = nullptr;
    void* thread_ = nullptr;
    bool started_ = false;  // a handle and a worker thread were had
    std::string cause_;     // why the transfer ended, as the library says it; read at Close
    Clock::time_point start_{};
    RateMeter rate_;
};

}  // namespace bgfetch::tool
