// The inbound HTTP/1.1 server: event loops, listeners and one coroutine per connection.
//
// Every loop is an io_context run by one thread. A server listens on every loop of a group
// with its own acceptor on the same address (SO_REUSEPORT lets the kernel spread the
// connections), so a connection, its requests and their handlers stay on the loop that accepted
// them and share nothing with other loops. Beast-free: the framing is in httpparse.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/util/error.hpp"
#include "relay/http.hpp"

namespace corvane::relay {

class OutboundClient;

/// One event loop: an io_context run by one thread, and what the requests on it share without
/// locks.
///
/// Thread safety: io() may be used from any thread to post work; a socket or timer or
/// descriptor on it must be used from the loop's thread only (the loop runs without per-socket
/// locks); everything else reached through a Loop belongs to its thread.
class Loop final {
 public:
  explicit Loop(unsigned index) : index_(index) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() noexcept { return io_; }
  /// 0 for the first loop of a group.
  unsigned index() const noexcept { return index_; }

  /// This loop's outbound client, for the requests served here; null until one is installed.
  OutboundClient* client() const noexcept { return client_.get(); }
  /// Installs the loop's client. Call on the loop's thread (LoopGroup::RunOnEach); the group
  /// releases it there when it stops, before the loop goes away.
  void SetClient(std::shared_ptr<OutboundClient> client) noexcept { client_ = std::move(client); }

 private:
  friend class LoopGroup;
  unsigned index_;
  // One thread runs the loop, and every socket on it is opened, read, written, cancelled and
  // closed from that thread only (other threads post to it): the per-socket locks of the
  // reactor would guard nothing. Posting and timers keep their locks.
  boost::asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::shared_ptr<OutboundClient> client_;
};

/// The loops of a server, started together and stopped and joined together.
///
/// Lifetime: destroying the group stops and joins its threads, then destroys the loops, which
/// destroys whatever coroutines were still suspended on them.
class LoopGroup final {
 public:
  /// `n` loops; 0 means one per hardware thread (at least one).
  explicit LoopGroup(unsigned n = 0);
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  /// Starts one thread per loop; each runs its loop until Stop. Called once.
  void Start();
  /// Releases the loops' clients on their threads, then stops every loop (pending work is
  /// abandoned) and joins the threads. Idempotent.
  void Stop();

  /// Runs `f` on each loop's thread in turn and waits for it; from a thread that is not a loop.
  /// Before Start, runs `f` on the calling thread. Fails when a loop does not answer in time.
  [[nodiscard]] Result<void> RunOnEach(const std::function<void(Loop&)>& f);

  std::size_t size() const noexcept { return loops_.size(); }
  Loop& operator[](std::size_t i) noexcept { return *loops_[i]; }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::vector<std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> guards_;
};

/// Limits of one HTTP server. A zero duration means no limit; as in the standard library
/// servers, a zero read-header or idle timeout falls back to the read timeout.
struct HTTPSettings {
  /// From the first byte of a request (from the accept for a connection's first request) to
  /// the end of its head.
  std::chrono::nanoseconds read_header_timeout{0};
  /// From the same start to the end of the request body.
  std::chrono::nanoseconds read_timeout{0};
  /// From the end of the request head to the end of the response.
  std::chrono::nanoseconds write_timeout{0};
  /// Between two requests on a kept-alive connection.
  std::chrono::nanoseconds idle_timeout{0};
  /// Largest request head (request line, fields, empty line); a larger one is answered 431.
  std::size_t max_header_bytes = 1 << 20;
  /// Unread request body the server reads and drops after a handler to keep the connection;
  /// beyond it the connection is closed.
  std::size_t max_body_drain = 256 * 1024;
};

/// One HTTP/1.1 server (a listener address, its limits and its handler).
///
/// Call order: Listen once; then Shutdown or Close (either, once), while the loops still run.
/// Both block the calling thread, which must not be one of the loops. The coroutines share the
/// server's state, so the server and its loop group may be destroyed in either order.
/// Thread safety: the public calls may come from any one non-loop thread at a time.
class HTTPServer final {
 public:
  HTTPServer(std::string addr, HTTPSettings settings, Handler handler);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  /// The configured address, "host:port" (the host as written; IPv6 with or without brackets;
  /// an empty host means every interface).
  const std::string& Addr() const noexcept;

  /// Binds to the address on the first `loop_count` loops of `loops` (all when 0) and starts
  /// accepting. Fails with "listen tcp <addr>: <reason>" (for example "bind: Address already in
  /// use"), having opened nothing. `on_failure` is called (on a loop thread, at most once) when
  /// accepting fails for good later; never after Shutdown or Close has begun.
  [[nodiscard]] Result<void> Listen(LoopGroup& loops, std::size_t loop_count,
                                    std::function<void(const Error&)> on_failure);

  /// The bound address as "ip:port" ("[::1]:port" for IPv6), once listening.
  std::optional<std::string> LocalAddress() const;

  /// Graceful stop: stops accepting, closes idle connections at once and the others after
  /// their current response, and waits for them until `deadline`. When the deadline passes
  /// first, the remaining requests are cancelled (terminal cancellation, connections closed),
  /// awaited briefly, and the error is "context deadline exceeded".
  [[nodiscard]] Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  /// Immediate stop: listeners and every connection closed, running handlers cancelled; waits
  /// briefly for them to return.
  void Close();

  /// Connections open now (tests).
  std::size_t ConnectionCount() const noexcept;

 private:
  /// Everything the loops touch; shared with every coroutine of the server, so a coroutine
  /// still suspended when its loop is destroyed never outlives what it references.
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::relay
