#include "fake_upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace corvane::relay::testing {

namespace http = boost::beast::http;
using boost::system::error_code;

Conn::Conn(asio::ip::tcp::socket socket, std::shared_ptr<UpstreamLog> log)
    : socket_(std::move(socket)), log_(std::move(log)) {}

asio::awaitable<bool> Conn::write(std::string_view bytes) {
  error_code ec;
  // On failure n still holds what was sent before the error, so partial writes are counted too.
  const std::size_t n =
      co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  log_->bytesWritten += n;
  co_return !ec;
}

asio::awaitable<void> Conn::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(socket_.get_executor(), d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Conn::waitForPeerClose() {
  // Reading is what reveals the close: end of stream or another error ends the loop, and arriving
  // data is overwritten unseen.
  char buf[4096];
  for (;;) {
    error_code ec;
    co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

namespace {

asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::shared_ptr<UpstreamLog> log, Responder responder) {
  const std::size_t index = ++log->connections;
  Conn conn(std::move(socket), log);
  // Outlives each parser because a read may take in bytes beyond the current message; the next
  // parse starts with them.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Lifts Beast's default body limit, so large uploads are read whole.
    parser.body_limit(boost::none);
    error_code ec;
    co_await http::async_read(conn.socket(), buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const auto& msg = parser.get();
    SeenRequest seen;
    seen.method = std::string(msg.method_string());
    seen.target = std::string(msg.target());
    for (const auto& f : msg) seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    seen.body = msg.body();
    seen.connection = index;
    // Stores a copy and hands the responder the local one: other connections may grow the vector
    // and move its elements while this responder is suspended. A request cut off midway never gets
    // here.
    log->requests.push_back(seen);
    co_await responder(conn, seen);
    if (conn.closing()) break;
  }
  error_code ignored;
  conn.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  conn.socket().close(ignored);
  ++log->ended;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<UpstreamLog> log,
                                 Responder responder) {
  for (;;) {
    error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor fails the pending accept, which ends this loop.
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), log, responder), asio::detached);
  }
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    default: return "Whatever";
  }
}

}  // namespace

FakeUpstream::FakeUpstream(asio::io_context& ioc, Responder responder)
    : log_(std::make_shared<UpstreamLog>()), acceptor_(std::make_shared<asio::ip::tcp::acceptor>(ioc)) {
  // Port 0 lets the system pick a free port, read back after the bind. Listening starts before the
  // constructor returns, so url() is usable at once and early connections queue.
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_->open(ep.protocol());
  acceptor_->set_option(asio::socket_base::reuse_address(true));
  acceptor_->bind(ep);
  acceptor_->listen();
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(ioc, acceptLoop(acceptor_, log_, std::move(responder)), asio::detached);
}

// Stops new connections only; those already accepted own their sockets and run on.
FakeUpstream::~FakeUpstream() {
  error_code ignored;
  acceptor_->close(ignored);
}

std::string FakeUpstream::url(std::string_view path) const { return url("127.0.0.1", path); }

std::string FakeUpstream::url(std::string_view host, std::string_view path) const {
  return fmt::format("http://{}:{}{}", host, port_, path);
}

std::string response(int status, std::string_view body, const Headers& extra) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status, reasonOf(status), body.size());
  for (const Header& h : extra) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += "\r\n";
  out += body;
  return out;
}

// The size is in hexadecimal: 26 bytes give "1a". Empty data gives "0\r\n\r\n", which ends a
// chunked body.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace corvane::relay::testing
