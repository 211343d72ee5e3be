/*
 * Carries one URL's download from the request to a finished file, or to standard output, and tells
 * how it ended. Destination::Open readies a temporary file or the target itself; the library's
 * callbacks on Transfer then store progress figures and hand over the whole body, which
 * Destination::Write puts in place. Callbacks and the drawing side share atomics, and completed_
 * publishes the results of the write. Close has to run before EndLine and ExitStatus, since it
 * alone fetches the cause and status of a failed transfer.
 */
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "file_system.h"
#include "options.h"

namespace bgfetch::tool {
namespace {

// Further numbers tried when names are taken while the body arrives.
constexpr int kMaxNameTries = 1000;
constexpr int kMaxTemporaryTries = 100;

// stdio may fail without setting errno. The fallback keeps such a failure from being returned as
// 0, which means success here; callers clear errno first so that no stale value is picked up.
int ErrnoOr(int fallback)
{
    return errno != 0 ? errno : fallback;
}

// Writes and closes `file`: 0, or the first errno value met.
int WriteAndClose(std::FILE* file, const char* data, std::size_t length)
{
    errno = 0;
    int error = 0;
    if (length > 0 && std::fwrite(data, 1, length, file) != length) {
        error = ErrnoOr(EIO);
    }
    // Buffered bytes may reach the disk only now, so a full disk can show up here first. The file
    // is closed even after a failed write, and the earlier error wins.
    if (std::fclose(file) != 0 && error == 0) {
        error = ErrnoOr(EIO);
    }
    return error;
}

// A new file beside `target`, named after it, or a stale one of that name taken over: null with
// errno set when none could be had.
std::FILE* CreateTemporary(const std::string& target, std::string* temporary, FileHold* hold)
{
    // For target "a.txt" the names run "a.txt.bgfetch-part", "a.txt.bgfetch-part.1" up to ".99".
    // Only EEXIST moves on to the next; another error, such as a directory without write
    // permission, would meet every name alike.
    for (int n = 0; n < kMaxTemporaryTries; ++n) {
        *temporary = target + ".bgfetch-part" + (n == 0 ? "" : "." + std::to_string(n));
        std::FILE* file = CreateHeldFile(*temporary, hold);
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    errno = EEXIST;
    return nullptr;
}

WriteResult WriteToStdout(const char* data, std::size_t length)
{
    WriteResult result;
    result.writtenTo = "standard output";
    errno = 0;
    if (length > 0 && std::fwrite(data, 1, length, stdout) != length) {
        result.error = ErrnoOr(EIO);
    }
    // Flushed, not closed: the stream belongs to the process, and errors held back by its buffer
    // must be known before the result is returned.
    if (std::fflush(stdout) != 0 && result.error == 0) {
        result.error = ErrnoOr(EIO);
    }
    return result;
}

// Moves the written `temporary` to the first free name of `output`, from its first index: the
// name is taken with an exclusive create, then the body moved over that empty file, so a file
// that appeared since the name was chosen is never replaced. 0, or an errno value.
int MoveToNewName(const Output& output, const std::string& temporary, std::string* name)
{
    int error = 0;
    // With firstIndex 2 the indexes tried are 2 to 1001. When all are taken, error still holds
    // EEXIST from the last attempt and is returned.
    for (int index = output.firstIndex; index < output.firstIndex + kMaxNameTries; ++index) {
        *name = NumberedName(output.path, index);
        errno = 0;
        std::FILE* reserved = CreateNewFile(*name);
        if (reserved == nullptr) {
            error = ErrnoOr(EIO);
            if (error == EEXIST) {
                continue;
            }
            break;
        }
        std::fclose(reserved);
        error = MoveOver(temporary, *name);
        if (error != 0) {
            std::remove(name->c_str());  // the empty file made just now
        }
        break;
    }
    return error;
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

int Destination::Open(const Output& output)
{
    // Opening again first drops what an earlier Open left, so no temporary file is orphaned.
    Discard();
    output_ = output;
    errno = 0;
    switch (output.kind) {
        case Output::Kind::StandardOutput:
            shown_ = "standard output";
            return 0;
        case Output::Kind::NewFile:
            // Provisional: if this name is taken before the body is complete, Write reports the
            // name really used.
            shown_ = NumberedName(output.path, output.firstIndex);
            file_ = CreateTemporary(shown_, &temporary_, &hold_);
            break;
        case Output::Kind::File: {
            shown_ = output.path;
            const FilePlace place = PlaceOf(output.path);
            if (place.inPlace) {
                file_ = std::fopen(output.path.c_str(), "wb");
                break;
            }
            if (place.exists) {
                // The system decides whether the file may be written, as it would for curl or
                // wget: a rename over it would not ask.
                file_ = OpenExisting(place.path);
                if (file_ == nullptr || place.hardLinked) {
                    // A rename would detach this name from its other hard links, so the body goes
                    // into the existing file. Its old contents stay until Write truncates it.
                    truncate_ = place.hardLinked;
                    break;
                }
                std::fclose(file_);
            }
            target_ = place.path;
            file_ = CreateTemporary(place.path, &temporary_, &hold_);
            break;
        }
    }
    if (file_ == nullptr) {
        const int error = ErrnoOr(EIO);
        // The last name tried may belong to another run; forgetting it keeps Discard from removing
        // that file.
        temporary_.clear();
        return error;
    }
    return 0;
}

WriteResult Destination::Write(const char* data, std::size_t length, bool refuseBinary)
{
    WriteResult result;
    result.writtenTo = shown_;
    if (output_.kind == Output::Kind::StandardOutput) {
        // A single zero byte anywhere in the body refuses all of it, before anything is printed.
        if (refuseBinary && std::memchr(data, 0, length) != nullptr) {
            result.binaryRefused = true;
            return result;
        }
        return WriteToStdout(data, length);
    }
    std::FILE* file = file_;
    // Ownership passes to this call, which closes the file on each path below; Discard must not
    // close it again.
    file_ = nullptr;
    if (file == nullptr) {
        result.error = EBADF;  // never opened
        return result;
    }
    result.error = truncate_ ? TruncateFile(file) : 0;
    if (result.error == 0) {
        result.error = WriteAndClose(file, data, length);
    } else {
        std::fclose(file);
    }
    if (temporary_.empty()) {
        return result;  // written straight to
    }
    if (result.error == 0 && output_.kind == Output::Kind::File) {
        // Done before the move, so that the new file already has its permissions when it appears
        // under the target's name.
        CopyPermissions(target_, temporary_);
        result.error = MoveOver(temporary_, target_);
    } else if (result.error == 0) {
        result.error = MoveToNewName(output_, temporary_, &result.writtenTo);
    }
    if (result.error != 0) {
        std::remove(temporary_.c_str());
    }
    // Renamed or removed: the name is free for another run now.
    hold_.Release();
    // Otherwise the Discard in Close would remove a file that another run may have created under
    // this name since.
    temporary_.clear();
    return result;
}

// May be called repeatedly, and after Write does nothing more to the files. The file is closed
// before removal because Windows refuses to remove an open one, and the hold goes last, once the
// name is free.
void Destination::Discard()
{
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
    hold_.Release();
}

// Names in `taken` count as used even when no such file exists yet. If indexes 0 and 1 are used
// either way, the result is 2.
int FirstFreeIndex(const std::string& name, const std::set<std::string>& taken)
{
    int index = 0;
    while (taken.count(NumberedName(name, index)) != 0 || PathExists(NumberedName(name, index))) {
        ++index;
    }
    return index;
}

Transfer::Transfer(std::string url, std::string requestUrl, Output output, std::string label,
                   bool refuseBinary)
    : url_(std::move(url)),
      requestUrl_(std::move(requestUrl)),
      output_(std::move(output)),
      label_(std::move(label)),
      refuseBinary_(refuseBinary)
{
}

void Transfer::OnComplete(const char* data, uint32_t length)
{
    body_.store(length, std::memory_order_relaxed);
    // Raised before the write, so that Bar does not report a slow disk as a stalled transfer.
    writing_.store(true, std::memory_order_relaxed);
    written_ = destination_.Write(data, length, refuseBinary_);
    deliveredLength_ = length;
    completedAt_ = Clock::now();
    // Must stay last: the release store pairs with the acquire loads in Delivered, EndLine and
    // ExitStatus, which read written_, deliveredLength_ and completedAt_ only after seeing it.
    completed_.store(true, std::memory_order_release);
}

// Relaxed stores suffice for figures that are only drawn. counter_ is not atomic and is touched
// nowhere else here.
void Transfer::OnProgress(int32_t announcedLength, uint32_t receivedSoFar)
{
    counter_.Add(announcedLength, receivedSoFar);
    announced_.store(announcedLength, std::memory_order_relaxed);
    body_.store(counter_.Body(), std::memory_order_relaxed);
    heardAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    heard_.store(true, std::memory_order_relaxed);
}

void Transfer::OnCancel()
{
    cancelled_.store(true, std::memory_order_release);
}

void Transfer::Start()
{
    start_ = Clock::now();
    handle_ = HttpOpenHandle();
    thread_ = handle_ != nullptr ? HttpRequest(handle_, requestUrl_.c_str(), this) : nullptr;
    // Kept apart from thread_, which Close resets, so that EndLine and ExitStatus can still tell a
    // request that never started.
    started_ = thread_ != nullptr;
}

// Without a thread there is nothing to wait for, so a failed Start counts as ended. A timeout of 0
// only polls.
bool Transfer::Ended(std::uint32_t timeoutMs) const
{
    return thread_ == nullptr || HttpWaitThread(thread_, timeoutMs) == 1;
}

void Transfer::Close()
{
    if (handle_ != nullptr) {
        HttpOutcome outcome{};
        // The outcome has to be read while the handle is open. A transfer still running is closed
        // without one, leaving failure_, status_ and cause_ as they were.
        if (Ended(0) && HttpGetOutcome(handle_, &outcome) != BGFETCH_FAILURE_NOT_ENDED) {
            failure_ = outcome.failure;
            status_ = outcome.statusCode;
            if (outcome.text != nullptr) cause_ = outcome.text;
            HttpGetBodyCount(handle_, &bodyReceived_, &bodyLength_);
        }
        HttpCloseHandle(handle_);
        handle_ = nullptr;
        thread_ = nullptr;
    }
    // No listener call comes any more: a body that was not written leaves no file behind.
    destination_.Discard();
}

bool Transfer::Delivered() const
{
    return completed_.load(std::memory_order_acquire) && written_.error == 0 &&
           !written_.binaryRefused;
}

// Completion is tested before cancellation, so a body that arrived despite a late cancel is
// reported as delivered; ExitStatus keeps the same order. `quiet` silences success and
// cancellation, never a failure.
std::string Transfer::EndLine(bool quiet) const
{
    if (completed_.load(std::memory_order_acquire)) {
        if (written_.binaryRefused) {
            return Format(
                "%s: delivered %s, not written: binary output can mess up your "
                "terminal; use -o - to write it anyway, or -o FILE",
                url_.c_str(), FormatSize(deliveredLength_).c_str());
        }
        if (written_.error != 0) {
            return Format("%s: delivered %s, but writing %s failed: %s", url_.c_str(),
                          FormatSize(deliveredLength_).c_str(), written_.writtenTo.c_str(),
                          std::strerror(written_.error));
        }
        if (quiet) {
            return {};
        }
        // At least a millisecond, to keep the division below finite: 1000000 bytes in no
        // measurable time show as 953.7 MiB/s.
        double seconds = std::max(Seconds(completedAt_ - start_), 1e-3);
        return Format("%s: saved %s to %s in %.1f s (%s/s)", url_.c_str(),
                      FormatSize(deliveredLength_).c_str(), written_.writtenTo.c_str(), seconds,
                      FormatSize(deliveredLength_ / seconds).c_str());
    }
    if (cancelled_.load(std::memory_order_acquire)) {
        return quiet ? std::string() : url_ + ": cancelled";
    }
    if (!started_) {
        return url_ + ": not delivered: not started (out of memory, or no thread)";
    }
    std::string line = url_ + ": not delivered" + (cause_.empty() ? std::string() : ": " + cause_);
    // A 200 whose body broke off: how much of it came, as the library counted it.
    if (status_ == 200) {
        // With 40 of 100 bytes received this adds "(received 40 of 100 bytes, 60 missing)".
        const std::string cut = DescribeBrokenBody(bodyReceived_, bodyLength_);
        if (!cut.empty()) line += " (" + cut + ")";
    }
    return line;
}

int Transfer::ExitStatus() const
{
    if (completed_.load(std::memory_order_acquire)) {
        return written_.error != 0 || written_.binaryRefused ? kExitFile : kExitDelivered;
    }
    if (cancelled_.load(std::memory_order_acquire)) {
        return kExitInterrupted;
    }
    if (!started_) {
        return kExitGeneric;
    }
    return ExitStatusOf(failure_, status_);
}

// Not const: each call feeds the rate meter a sample. Sampling when drawing, not when receiving,
// lets the rate sink to 0 while nothing arrives.
BarState Transfer::Bar(Clock::time_point now)
{
    BarState state;
    state.elapsed = Seconds(now - start_);
    state.responseBegun = heard_.load(std::memory_order_relaxed);
    state.announced = announced_.load(std::memory_order_relaxed);
    state.received = body_.load(std::memory_order_relaxed);
    // While the whole body is written out no receive comes, and none is missed.
    if (state.responseBegun && !writing_.load(std::memory_order_relaxed)) {
        // The atomic holds the clock's bare tick count, turned back into a time point here.
        const Clock::time_point heardAt{Clock::duration(heardAt_.load(std::memory_order_relaxed))};
        state.sinceLastByte = Seconds(now - heardAt);
    }
    if (state.responseBegun) {
        rate_.Add(state.elapsed, state.received);
        state.rate = rate_.Rate();
    }
    return state;
}

}  // namespace bgfetch::tool
