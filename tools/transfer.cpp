#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "file_system.h"

namespace bgfetch::tool {
namespace {

// Further numbers tried when names are taken while the body arrives.
constexpr int kMaxNameTries = 1000;
constexpr int kMaxTemporaryTries = 100;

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
    if (std::fclose(file) != 0 && error == 0) {
        error = ErrnoOr(EIO);
    }
    return error;
}

// A new file beside `target`, named after it: null with errno set when none could be made.
std::FILE* CreateTemporary(const std::string& target, std::string* temporary)
{
    for (int n = 0; n < kMaxTemporaryTries; ++n) {
        *temporary = target + ".bgfetch-part" + (n == 0 ? "" : "." + std::to_string(n));
        std::FILE* file = CreateNewFile(*temporary);
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    errno = EEXIST;
    return nullptr;
}

// Writes the body under a temporary name beside `beside`: 0 and the name, or an errno value
// (then nothing is left behind).
int WriteTemporary(const std::string& beside, const char* data, std::size_t length,
                   std::string* temporary)
{
    errno = 0;
    std::FILE* file = CreateTemporary(beside, temporary);
    if (file == nullptr) {
        return ErrnoOr(EIO);
    }
    int error = WriteAndClose(file, data, length);
    if (error != 0) {
        std::remove(temporary->c_str());
    }
    return error;
}

WriteResult WriteToStdout(const char* data, std::size_t length)
{
    WriteResult result;
    result.writtenTo = "standard output";
    errno = 0;
    if (length > 0 && std::fwrite(data, 1, length, stdout) != length) {
        result.error = ErrnoOr(EIO);
    }
    if (std::fflush(stdout) != 0 && result.error == 0) {
        result.error = ErrnoOr(EIO);
    }
    return result;
}

WriteResult WriteToFile(const std::string& path, const char* data, std::size_t length)
{
    WriteResult result;
    result.writtenTo = path;
    FilePlace place = PlaceOf(path);
    if (place.inPlace) {
        // A device or a pipe takes the bytes as they come; it is never removed.
        errno = 0;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        result.error = file == nullptr ? ErrnoOr(EIO) : WriteAndClose(file, data, length);
        return result;
    }
    std::string temporary;
    result.error = WriteTemporary(place.path, data, length, &temporary);
    if (result.error == 0) {
        CopyPermissions(place.path, temporary);
        result.error = MoveOver(temporary, place.path);
        if (result.error != 0) {
            std::remove(temporary.c_str());
        }
    }
    return result;
}

WriteResult WriteToNewFile(const Output& output, const char* data, std::size_t length)
{
    WriteResult result;
    result.writtenTo = NumberedName(output.path, output.firstIndex);
    std::string temporary;
    result.error = WriteTemporary(result.writtenTo, data, length, &temporary);
    if (result.error != 0) {
        return result;
    }
    // The name is taken with an exclusive create, then the body moved over that empty file: a
    // file that appeared since the name was chosen is never replaced.
    for (int index = output.firstIndex; index < output.firstIndex + kMaxNameTries; ++index) {
        result.writtenTo = NumberedName(output.path, index);
        errno = 0;
        std::FILE* reserved = CreateNewFile(result.writtenTo);
        if (reserved == nullptr) {
            result.error = ErrnoOr(EIO);
            if (result.error == EEXIST) {
                continue;
            }
            break;
        }
        std::fclose(reserved);
        result.error = MoveOver(temporary, result.writtenTo);
        if (result.error != 0) {
            std::remove(result.writtenTo.c_str());  // the empty file made just now
        }
        break;
    }
    if (result.error != 0) {
        std::remove(temporary.c_str());
    }
    return result;
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

WriteResult WriteBody(const Output& output, const char* data, std::size_t length)
{
    switch (output.kind) {
        case Output::Kind::StandardOutput:
            return WriteToStdout(data, length);
        case Output::Kind::File:
            return WriteToFile(output.path, data, length);
        case Output::Kind::NewFile:
            break;
    }
    return WriteToNewFile(output, data, length);
}

std::string NameFromUrl(const std::string& url)
{
    std::string rest = url;
    std::size_t authority = rest.find("//");
    if (authority != std::string::npos) {
        rest.erase(0, authority + 2);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::size_t path = rest.find('/');
    std::string name = path == std::string::npos ? "" : rest.substr(rest.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        return "index.html";
    }
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\:*\"<>|", c) != nullptr) {
            c = '_';
        }
    }
    return name;
}

std::string NumberedName(const std::string& name, int index)
{
    return index == 0 ? name : name + "." + std::to_string(index);
}

int FirstFreeIndex(const std::string& name, const std::set<std::string>& taken)
{
    int index = 0;
    while (taken.count(NumberedName(name, index)) != 0 || PathExists(NumberedName(name, index))) {
        ++index;
    }
    return index;
}

Transfer::Transfer(std::string url, std::string requestUrl, Output output, std::string label,
                   bool warnBinary)
    : url_(std::move(url)),
      requestUrl_(std::move(requestUrl)),
      output_(std::move(output)),
      label_(std::move(label)),
      warnBinary_(warnBinary)
{
}

void Transfer::OnComplete(const char* data, uint32_t length)
{
    if (warnBinary_ && std::memchr(data, 0, length) != nullptr) {
        // As curl does: binary bytes can leave a terminal in a state of their own.
        std::fprintf(stderr,
                     "bgfetch: warning: %s: binary data goes to the terminal (-o FILE saves it; "
                     "-o - writes it without this warning)\n",
                     url_.c_str());
        std::fflush(stderr);
    }
    written_ = WriteBody(output_, data, length);
    deliveredLength_ = length;
    completedAt_ = Clock::now();
    completed_.store(true, std::memory_order_release);
}

void Transfer::OnProgress(int32_t announcedLength, uint32_t receivedSoFar)
{
    announced_.store(announcedLength, std::memory_order_relaxed);
    received_.store(receivedSoFar, std::memory_order_relaxed);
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
    started_ = thread_ != nullptr;
}

bool Transfer::Ended(std::uint32_t timeoutMs) const
{
    return thread_ == nullptr || HttpWaitThread(thread_, timeoutMs) == 1;
}

void Transfer::Close()
{
    if (handle_ != nullptr) {
        HttpOutcome outcome{};
        if (Ended(0) && HttpGetOutcome(handle_, &outcome) != BGFETCH_FAILURE_NOT_ENDED &&
            outcome.text != nullptr) {
            cause_ = outcome.text;
        }
        HttpCloseHandle(handle_);
        handle_ = nullptr;
        thread_ = nullptr;
    }
}

bool Transfer::Delivered() const
{
    return completed_.load(std::memory_order_acquire) && written_.error == 0;
}

std::string Transfer::EndLine(bool quiet) const
{
    if (completed_.load(std::memory_order_acquire)) {
        if (written_.error != 0) {
            return Format("%s: delivered %s, but writing %s failed: %s", url_.c_str(),
                          FormatSize(deliveredLength_).c_str(), written_.writtenTo.c_str(),
                          std::strerror(written_.error));
        }
        if (quiet) {
            return {};
        }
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
    return url_ + ": not delivered" + (cause_.empty() ? std::string() : ": " + cause_);
}

BarState Transfer::Bar(Clock::time_point now)
{
    BarState state;
    state.elapsed = Seconds(now - start_);
    state.responseBegun = heard_.load(std::memory_order_relaxed);
    state.announced = announced_.load(std::memory_order_relaxed);
    state.received = received_.load(std::memory_order_relaxed);
    if (state.responseBegun) {
        rate_.Add(state.elapsed, state.received);
        state.rate = rate_.Rate();
    }
    return state;
}

}  // namespace bgfetch::tool
