// A scriptable HTTP/1.1 upstream on 127.0.0.1 for the outbound client's tests. Each request is
// parsed by Beast; the test's responder then writes raw bytes, so that it can answer well,
// badly, slowly, or not at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/httpclient.hpp"
#include "support/gzip.hpp"

namespace corvane::relay::testing {

namespace asio = boost::asio;

/// A request as the upstream received it.
struct SeenRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
};

/// What the upstream saw, readable by the test between runs of the io_context.
struct UpstreamLog {
  std::vector<SeenRequest> requests;
  std::size_t connections = 0;
  std::size_t ended = 0;  // connections whose loop has finished (peer gone, closed, error)
  std::size_t bytesWritten = 0;
};

/// One accepted connection, handed to the responder.
class Conn {
 public:
  Conn(asio::ip::tcp::socket socket, std::shared_ptr<UpstreamLog> log);

  /// Writes raw bytes; false when the peer has gone.
  asio::awaitable<bool> write(std::string_view bytes);
  asio::awaitable<void> sleep(std::chrono::milliseconds d);
  /// Reads and drops whatever arrives until the peer closes: a server that never answers.
  asio::awaitable<void> waitForPeerClose();
  /// Closes the connection after the responder returns (no further request is read).
  void close() { closing_ = true; }

  asio::ip::tcp::socket& socket() { return socket_; }
  bool closing() const { return closing_; }

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<UpstreamLog> log_;
  bool closing_ = false;
};

using Responder = std::function<asio::awaitable<void>(Conn&, const SeenRequest&)>;

class FakeUpstream {
 public:
  FakeUpstream(asio::io_context& ioc, Responder responder);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  unsigned short port() const { return port_; }
  /// http://127.0.0.1:<port><path>
  std::string url(std::string_view path) const;
  /// http://<host>:<port><path>, for another name of this loopback server
  std::string url(std::string_view host, std::string_view path) const;
  const UpstreamLog& log() const { return *log_; }

 private:
  std::shared_ptr<UpstreamLog> log_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
};

/// "HTTP/1.1 <status> <reason>" with Content-Length, the extra fields and the body.
std::string response(int status, std::string_view body, const Headers& extra = {});
/// One chunk of the chunked transfer coding.
std::string chunk(std::string_view data);
using corvane::testing::gzipped;

}  // namespace corvane::relay::testing
