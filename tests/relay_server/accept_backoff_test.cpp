// Its own binary: it lowers the process's descriptor limit, which no other test may see.
#include "relay/httpserver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log.hpp"
#include "relay_server/raw_client.hpp"

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

TEST(AcceptBackoff, ListenerWaitsOutDescriptorExhaustionAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer built in with it proves each vtable pointer readable
  // through a pipe; with the descriptor table full that probe fails and it reports every
  // virtual call as invalid.
  GTEST_SKIP() << "needs free descriptors in sanitizer builds";
#endif
  const log::Logger prev = log::Default();
  auto buf = std::make_shared<log::BufferWriter>();
  log::SetDefault(log::Logger(log::NewTextHandler(buf)), log::LineRouting::kKeep);

  std::atomic<int> failures{0};
  LoopGroup loops(1);
  HTTPServer srv("127.0.0.1:0", {}, [](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    (void)co_await w.Write("ok");
  });
  ASSERT_TRUE(srv.Listen(loops, 0, [&failures](const Error&) { ++failures; }));
  loops.Start();
  const unsigned short port = testing::PortOf(*srv.LocalAddress());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // The caller's socket exists before the table is full and connects after: the connection
  // completes in the kernel's backlog, where the server cannot take it without a descriptor
  // of its own.
  const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(caller, 0);
  std::vector<int> filler;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ASSERT_EQ(errno, EMFILE);
      break;
    }
    filler.push_back(fd);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const auto exhausted_until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < exhausted_until) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) filler.push_back(fd);
    std::this_thread::sleep_for(5ms);
  }
  std::size_t retries = 0;
  for (const auto& line : buf->Lines()) {
    if (line.find("msg=\"Accept failed; retrying\"") != std::string::npos) ++retries;
  }
  // Out of descriptors the listener backs off: a handful of retries, not a busy loop.
  EXPECT_GE(retries, 1u);
  EXPECT_LE(retries, 20u);

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  // The waiting caller is served once descriptors are free again (the back-off is at most a
  // second), and so is a fresh one.
  testing::RawConn waiting = testing::RawConn::Adopt(caller);
  ASSERT_TRUE(waiting.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = waiting.Read(false, 3000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  testing::RawConn fresh(port);
  ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = fresh.Read(false, 3000ms);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "ok");
  EXPECT_EQ(failures.load(), 0);
  srv.Close();
  log::SetDefault(prev, log::LineRouting::kKeep);
}

}  // namespace
}  // namespace corvane::relay
