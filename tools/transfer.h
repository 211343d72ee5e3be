// One download of the tool: the listener that the library calls on the worker thread, the
// writing of its body, and what the main thread reads of it for the bars and the end line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "bgfetch.h"
#include "file_system.h"
#include "names.h"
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
    int error = 0;               // an errno value, 0 when the whole body was written
    bool binaryRefused = false;  // a binary body for a terminal that was not asked for
    std::string writtenTo;       // the name shown on the end line
};

// Where a body is written, opened before its transfer starts so that a path that cannot be
// written fails at once. A file is written beside its target under a temporary name and renamed
// over the target only once every byte is in, so that a failure leaves whatever was there before;
// only the temporary file is removed. The temporary file is held until it is renamed or removed,
// so that another run never takes it, while one that a killed run left is taken over instead of
// a new name made beside it. A NewFile never replaces an existing file. A device, a pipe
// and a file with several names (hard links) are written straight to: the links stay one file.
class Destination {
public:
    Destination() = default;
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    ~Destination() { Discard(); }

    // 0, or an errno value: then nothing is left open or behind. An existing file that may not be
    // written (mode 0444 for an ordinary user) is refused with EACCES and left as it is.
    int Open(const Output& output);
    // Writes the whole body; `refuseBinary`: a body with a 0 byte is not written (standard output
    // is a terminal that was not asked for).
    WriteResult Write(const char* data, std::size_t length, bool refuseBinary);
    // Closes what Open opened without writing, and removes the temporary file.
    void Discard();
    // The name shown for this destination.
    const std::string& Shown() const { return shown_; }

private:
    Output output_;
    std::FILE* file_ = nullptr;
    std::string temporary_;  // empty when the body goes straight to the file
    std::string target_;     // File: what the temporary file replaces
    std::string shown_;
    bool truncate_ = false;  // a hard-linked file is emptied only once the body is in
    FileHold hold_;          // the temporary file's, until it is renamed or removed
};

// The first N from which NumberedName(name, N) is neither in `taken` nor on disk.
int FirstFreeIndex(const std::string& name, const std::set<std::string>& taken);

class Transfer final : public HttpListener {
public:
    // `url` as given, for the lines printed; `requestUrl` as handed to the library.
    // `refuseBinary`: standard output is a terminal that was not asked for with "-o -".
    Transfer(std::string url, std::string requestUrl, Output output, std::string label,
             bool refuseBinary);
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
    // Opens where the body goes, before Start: 0, or an errno value (then Start is not called).
    int OpenDestination() { return destination_.Open(output_); }
    const std::string& DestinationName() const { return destination_.Shown(); }
    void Start();
    // True once the worker has ended, waiting up to `timeoutMs` for it.
    bool Ended(std::uint32_t timeoutMs) const;
    // Stops the transfer if it still runs; afterwards no listener call comes any more. A transfer
    // that ended by itself leaves its cause for the end line.
    void Close();
    bool Delivered() const;
    // The end line; empty when `quiet` and nothing went wrong. After Close only.
    std::string EndLine(bool quiet) const;
    // The exit status for this transfer (kExitDelivered when it was). After Close only.
    int ExitStatus() const;
    // The numbers of the bar at `now`.
    BarState Bar(Clock::time_point now);

    const std::string& Label() const { return label_; }
    const std::string& RequestUrl() const { return requestUrl_; }

private:
    const std::string url_;
    const std::string requestUrl_;
    const Output output_;
    const std::string label_;
    const bool refuseBinary_;

    BodyCounter counter_;  // the worker's
    std::atomic<std::int32_t> announced_{0};
    std::atomic<std::uint32_t> body_{0};
    std::atomic<Clock::rep> heardAt_{0};  // when the last progress call came
    std::atomic<bool> heard_{false};
    std::atomic<bool> writing_{false};  // OnComplete has the body
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> completed_{false};
    std::uint32_t deliveredLength_ = 0;  // published by completed_
    WriteResult written_;                // published by completed_
    Destination destination_;            // the worker's between Start and the end of the transfer
    Clock::time_point completedAt_{};    // published by completed_

    HttpHandle* handle_ = nullptr;
    void* thread_ = nullptr;
    bool started_ = false;  // a handle and a worker thread were had
    std::string cause_;     // why the transfer ended, as the library says it; read at Close
    std::int32_t failure_ = BGFETCH_FAILURE_NOT_ENDED;  // the outcome's class; read at Close
    std::int32_t status_ = 0;                           // the final response's status
    std::uint64_t bodyReceived_ = 0;  // the final response's body bytes that came; read at Close
    std::int64_t bodyLength_ = -1;    // its announced whole length, -1 when not announced
    Clock::time_point start_{};
    RateMeter rate_;
};

}  // namespace bgfetch::tool
