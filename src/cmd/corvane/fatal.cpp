#include "cmd/corvane/fatal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "redact/redact.hpp"

namespace corvane::cmd {
namespace {

std::atomic<Activity> activity{Activity::Starting};
std::atomic_flag dying = ATOMIC_FLAG_INIT;

// A fixed buffer: the line is written when the heap may be exhausted.
class Line {
 public:
  void add(std::string_view s) {
    for (char c : s) put(c);
  }
  // As a quoted log value: quotes and backslashes escaped, control characters flattened.
  void quoted(std::string_view s) {
    put('"');
    for (char c : s) {
      if (c == '"' || c == '\\') put('\\');
      put(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    put('"');
  }
  void write() {
    if (len_ == sizeof buf_) buf_[len_ - 1] = '\n';  // cut short, still one line
    for (std::size_t done = 0; done < len_;) {
      ssize_t n = ::write(STDERR_FILENO, buf_ + done, len_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  void put(char c) {
    if (len_ < sizeof buf_) buf_[len_++] = c;
  }
  char buf_[1024];
  std::size_t len_ = 0;
};

void addTime(Line& line) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  char stamp[128];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
  line.add("time=");
  line.add(stamp);
}

// The same words as the logged failures of each stage, so that a search for them finds both.
void writeFatal(std::string_view reason) {
  const Activity a = activity.load();
  Line line;
  addTime(line);
  line.add(a == Activity::Starting ? " level=ERROR msg=\"Failed to start\" error=" : " level=ERROR msg=\"Relay stopped\" error=");
  char error[512];
  const char* during = a == Activity::Stopping ? " while stopping" : "";
  // A thread of the process other than the first names itself: where it happened is half the story.
  char thread[32] = "";
  if (::syscall(SYS_gettid) != ::getpid()) {
    char name[16] = "";
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
      std::snprintf(thread, sizeof thread, " (thread %s)", name);
    }
  }
  std::snprintf(error, sizeof error, "%.*s%s%s", static_cast<int>(reason.size()), reason.data(), during, thread);
  line.quoted(error);
  line.add("\n");
  line.write();
}

[[noreturn]] void onTerminate() noexcept {
  if (std::current_exception()) ExitOnException();
  // No exception: a broken invariant, worth the core dump that abort leaves.
  if (!dying.test_and_set()) writeFatal("terminated without an exception");
  std::abort();
}

}  // namespace

void SetActivity(Activity a) noexcept { activity.store(a); }

void ExitOnException() noexcept {
  // One line however many threads fail at once; the others wait for the exit.
  if (dying.test_and_set()) {
    for (;;) ::pause();
  }
  try {
    throw;
  } catch (const std::bad_alloc&) {
    writeFatal("out of memory");
  } catch (const std::exception& e) {
    // Through the redaction like every other line, while the heap lasts; without it, the text
    // is not written at all rather than written unmasked.
    try {
      const std::string masked = redact::String(e.what());
      writeFatal(masked);
    } catch (...) {
      writeFatal("unexpected exception");
    }
  } catch (...) {
    writeFatal("unknown exception");
  }
  ::_exit(1);
}

void PrepareProcess() {
  // Started with standard input, output or error closed, the process would give those numbers
  // to the first descriptors it opens, its event loop's or a caller's socket, and log lines
  // meant for standard output would be written there. /dev/null holds them instead.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) ::close(null);  // a lower number was free after all
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  std::set_terminate(onTerminate);
}

}  // namespace corvane::cmd
