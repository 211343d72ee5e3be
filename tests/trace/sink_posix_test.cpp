// The trace's sink on POSIX systems: a file named by BGFETCH_TRACE is its owner's alone, and a
// FIFO never holds the library up, whether it has no reader, a reader that is behind, or one
// that has gone. Each check runs in a child process of its own (the sink is chosen once per
// process) and is given a few seconds: a child that blocks is killed and fails the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/trace_sink.h"

namespace bgfetch::platform {
namespace {

constexpr int kTimedOut = -1;

// A path of its own in the temporary directory, removed before and after.
class TempPath {
public:
    explicit TempPath(const char* name)
        : path_((std::filesystem::temp_directory_path() /
                 ("bgfetch-sink-" + std::to_string(::getpid()) + "-" + name))
                    .string())
    {
        std::filesystem::remove(path_);
    }
    ~TempPath() { std::filesystem::remove(path_); }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

// Runs `check` in a child process and answers its exit status, 128 + the signal that ended it,
// or kTimedOut once 5 s have passed (the child is then killed).
template <class Check>
int RunInChild(Check check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(check());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return kTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TraceSink, ANewFileIsReadableByItsOwnerOnly)
{
    TempPath file("mode.log");
    EXPECT_EQ(RunInChild([&] {
                  ::umask(0);  // the mode asked for, not what a umask leaves of it
                  if (!OpenTraceSink(file.c_str())) return 1;
                  struct stat status {};
                  if (::stat(file.c_str(), &status) != 0) return 2;
                  return (status.st_mode & 0777) == 0600 ? 0 : 3;
              }),
              0);
}

TEST(TraceSink, AFifoWithoutAReaderIsNotTakenAndNothingWaits)
{
    TempPath fifo("no-reader");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(RunInChild([&] { return OpenTraceSink(fifo.c_str()) ? 1 : 0; }), 0);
}

// A reader that reads nothing: once the FIFO is full, the next line ends the trace at once.
// Every line taken before is whole.
TEST(TraceSink, AFullFifoEndsTheTraceWithoutWaiting)
{
    TempPath fifo("full");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(RunInChild([&] {
                  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                  if (reader < 0 || !OpenTraceSink(fifo.c_str())) return 1;
                  std::string line(999, 'x');
                  line += '\n';
                  std::size_t taken = 0;
                  for (int i = 0; i < 1000; ++i) {
                      if (!WriteTraceSink(line.c_str(), line.size())) break;
                      ++taken;
                  }
                  if (taken == 0 || taken == 1000) return 2;
                  if (WriteTraceSink("x\n", 2)) return 3;  // given up for good
                  char buffer[4096];
                  std::size_t read = 0;
                  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
                      read += static_cast<std::size_t>(n);
                  }
                  return read == taken * line.size() ? 0 : 4;
              }),
              0);
}

// The reader goes away: the write that finds it gone ends the trace, and the SIGPIPE it raised
// neither ends the process nor is left pending for the host.
TEST(TraceSink, AFifoWhoseReaderLeftEndsTheTraceAndTheHostLives)
{
    TempPath fifo("reader-gone");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(RunInChild([&] {
                  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                  if (reader < 0 || !OpenTraceSink(fifo.c_str())) return 1;
                  if (!WriteTraceSink("first\n", 6)) return 2;
                  ::close(reader);
                  if (WriteTraceSink("second\n", 7)) return 3;
                  sigset_t pending;
                  sigpending(&pending);
                  return sigismember(&pending, SIGPIPE) == 1 ? 4 : 0;
              }),
              0);
}

}  // namespace
}  // namespace bgfetch::platform
