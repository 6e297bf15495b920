// A small scriptable HTTP/1.1 server on 127.0.0.1 for the token tests: a coroutine per
// connection on its own thread, one request per connection (answers close it), a scripted
// answer per request, optionally after a delay. Plays the identity provider and the upstream.
#pragma once

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace corvane::testing {

struct MiniRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct MiniReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  std::string location{};  // sent as "Location" when not empty
};

/// What a test server records of a request.
inline MiniRequest ToMiniRequest(const boost::beast::http::request<boost::beast::http::string_body>& req) {
  MiniRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    seen.headers[name] = std::string(f.value());
  }
  return seen;
}

class MiniServer {
 public:
  using Script = std::function<MiniReply(const MiniRequest&)>;

  explicit MiniServer(Script script) : script_(std::move(script)), acceptor_(ioc_) {
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(ioc_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~MiniServer() {
    ioc_.stop();
    thread_.join();
  }
  MiniServer(const MiniServer&) = delete;
  MiniServer& operator=(const MiniServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int count() const { return count_.load(); }
  std::vector<MiniRequest> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void setScript(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(ioc_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
    try {
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      co_await http::async_read(sock, buf, req, boost::asio::use_awaitable);
      MiniRequest seen = ToMiniRequest(req);
      Script script;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(seen);
        script = script_;
      }
      ++count_;
      MiniReply reply = script(seen);
      if (reply.delay.count() > 0) {
        boost::asio::steady_timer t(ioc_, reply.delay);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
      if (!reply.location.empty()) res.set(http::field::location, reply.location);
      res.body() = reply.body;
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(sock, res, boost::asio::use_awaitable);
      boost::system::error_code ec;
      sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    } catch (const std::exception&) {
      // The peer left or the server is stopping: nothing to answer.
    }
  }

  mutable std::mutex mu_;
  Script script_;
  std::vector<MiniRequest> seen_;
  std::atomic<int> count_{0};
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::testing
