// What the fault tests share: the relay Server run in this process in front of a scriptable
// upstream, a view of the process's descriptors and loopback sockets, and the corvane
// executable run as a child under chosen limits.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "config/config.hpp"
#include "internal/log/log.hpp"
#include "internal/util/context.hpp"
#include "relay/server.hpp"
#include "relay_httpclient/fake_upstream.hpp"

namespace corvane::relay::faults {

using namespace std::chrono_literals;

// ---- descriptors and sockets

/// The open descriptors of this process: number -> what /proc/self/fd says it is
/// ("socket:[inode]", "pipe:[inode]", "anon_inode:[eventfd]", a path).
std::map<int, std::string> openDescriptors();

/// One TCP socket of this machine, from /proc/net/tcp and /proc/net/tcp6.
struct TCPSocket {
  unsigned short localPort = 0;
  unsigned short remotePort = 0;
  int state = 0;  // the kernel's number: 1 established, 8 close-wait, 10 listen, ...
};
/// Every TCP socket by inode.
std::map<std::uint64_t, TCPSocket> tcpSockets();
/// The inode of "socket:[inode]", 0 for anything else.
std::uint64_t socketInode(const std::string& link);

// ---- the relay in this process

/// Sends the process logger to memory above `level` for the life of the object: thousands of
/// relayed requests would otherwise flood the test's output.
class QuietLog {
 public:
  explicit QuietLog(log::Level level = log::Level::kError);
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
  std::string text() const { return buf_->str(); }

 private:
  log::Logger prev_;
  std::shared_ptr<log::BufferWriter> buf_;
};

/// A configuration parsed the way the executable parses one, listening on 127.0.0.1 port 0.
/// `relayJSON` is the inside of the "relay" object; `extraJSON` more top-level members.
std::shared_ptr<config::Config> relayConfig(const std::string& relayJSON, const std::string& extraJSON = "");

/// The fake upstream on its own thread.
class UpstreamThread {
 public:
  explicit UpstreamThread(testing::Responder responder);
  ~UpstreamThread();
  UpstreamThread(const UpstreamThread&) = delete;
  UpstreamThread& operator=(const UpstreamThread&) = delete;
  unsigned short port() const { return up_->port(); }
  std::string url() const { return up_->url(""); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<testing::FakeUpstream> up_;
  std::thread thread_;
};

/// Routes paths under "/refused/" to a second configuration (an upstream that refuses
/// connections) and everything else to the main one.
class TwoRoutes final : public Router {
 public:
  TwoRoutes(std::shared_ptr<const config::Config> main, std::shared_ptr<const config::Config> refused)
      : main_(std::move(main)), refused_(std::move(refused)) {}
  Result<relay::Route> Route(const Request& r) override;

 private:
  std::shared_ptr<const config::Config> main_, refused_;
};

/// A relay Server serving on its own thread with two loops.
class RunningRelay {
 public:
  explicit RunningRelay(std::shared_ptr<config::Config> cfg, std::shared_ptr<Router> router = nullptr);
  ~RunningRelay();
  RunningRelay(const RunningRelay&) = delete;
  RunningRelay& operator=(const RunningRelay&) = delete;
  /// False when the server did not start (the test has failed then).
  bool ok() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  /// Stops the server and waits for Run to return.
  void stop();

 private:
  std::unique_ptr<Server> srv_;
  util::CancelFunc cancel_;
  std::future<Result<void>> done_;
  unsigned short port_ = 0;
};

/// A port on 127.0.0.1 that nothing listens on (kept bound, never listening).
unsigned short closedPort();

// ---- the executable as a child

struct ChildOptions {
  /// RLIMIT_NOFILE of the child, soft and hard; none keeps the test's.
  std::optional<rlim_t> maxFiles;
};

/// corvane serving `configPath` from `dir`, its output in dir/out.log; killed when destroyed.
class Corvane {
 public:
  Corvane(const std::filesystem::path& dir, const std::string& configPath, ChildOptions options = {});
  ~Corvane();
  Corvane(const Corvane&) = delete;
  Corvane& operator=(const Corvane&) = delete;

  pid_t pid() const { return pid_; }
  /// True while the child has not exited.
  bool alive();
  /// utime + stime of the child in clock ticks, from /proc/<pid>/stat; -1 when unreadable.
  long cpuTicks() const;
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

/// A port on 127.0.0.1 that is free now, for the executable (support/free_port.hpp).
unsigned short freePort();
/// Sends one GET with "Connection: close" and returns the raw answer ("" when nothing answers
/// within `timeout`).
std::string rawGet(unsigned short port, const std::string& path, std::chrono::milliseconds timeout = 3000ms);
/// Waits until `port` answers GET `path` with a status line, up to `limit`.
bool waitServing(unsigned short port, const std::string& path, std::chrono::milliseconds limit);

}  // namespace corvane::relay::faults
