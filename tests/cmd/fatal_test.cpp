// An exception that nothing catches ends the process with one line and status 1, from any thread.
#include "cmd/corvane/fatal.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "redact/redact.hpp"

namespace corvane::cmd {
namespace {

struct Ended {
  int status = -1;  // -1 unless it exited
  int signal = 0;
  std::string err;
};

// Runs `body` in a child prepared as the executable prepares itself; what it wrote to stderr.
Ended inChild(const std::function<void()>& body) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    PrepareProcess();
    try {
      body();
    } catch (...) {
      ExitOnException();
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Ended e;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) e.err.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) e.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) e.signal = WTERMSIG(ws);
  return e;
}

TEST(Fatal, OutOfMemoryOnTheMainThreadEndsWithStatusOneAndOneLine) {
  const Ended e = inChild([] { throw std::bad_alloc(); });
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.status, 1);
  EXPECT_TRUE(e.err.starts_with("time=")) << e.err;
  EXPECT_TRUE(e.err.ends_with(" level=ERROR msg=\"Failed to start\" error=\"out of memory\"\n")) << e.err;
}

TEST(Fatal, AnExceptionEscapingAThreadNamesWhatWasBeingDone) {
  const Ended e = inChild([] {
    SetActivity(Activity::Stopping);
    std::thread t([] {
      ::pthread_setname_np(::pthread_self(), "corvane-test");
      throw std::runtime_error("no \"luck\"\nat all");
    });
    t.join();
  });
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.status, 1);
  EXPECT_TRUE(e.err.ends_with(
      " level=ERROR msg=\"Relay stopped\" error=\"no \\\"luck\\\" at all while stopping (thread corvane-test)\"\n"))
      << e.err;
}

TEST(Fatal, SigpipeIsIgnoredSoAWriteToAClosedPipeFails) {
  const Ended e = inChild([] {
    int p[2];
    if (::pipe(p) != 0) ::_exit(3);
    ::close(p[0]);
    if (::write(p[1], "x", 1) != -1 || errno != EPIPE) ::_exit(4);
  });
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.status, 0);
}

TEST(Fatal, TheLineIsRedactedLikeEveryOther) {
  const Ended e = inChild([] {
    redact::AddSecret("fatal-secret-123456");
    throw std::runtime_error("login failed for fatal-secret-123456");
  });
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err.find("fatal-secret-123456"), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("login failed for [REDACTED]"), std::string::npos) << e.err;
}

// Started with standard output and error closed, the process does not hand those numbers to the
// next descriptors it opens (its sockets), where log lines would then go.
TEST(Fatal, ClosedStandardDescriptorsAreNotGivenToTheNextOpened) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    PrepareProcess();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::_exit(fds[0] > STDERR_FILENO && fds[1] > STDERR_FILENO ? 0 : 3);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

}  // namespace
}  // namespace corvane::cmd
