// The upstream's answer as our HTTP/1.1 client reads it: status line, fields, framing, the
// chunked coding and gzip. A loopback peer in the same process answers one request with the
// input and closes; the client reads the answer to its end or its error.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "driver.hpp"
#include "relay/h1client.hpp"
#include "relay/headers.hpp"

namespace corvane::fuzz {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Shared by every input. Only fuzzOne runs the context, on one thread, so the coroutines can set
// their flags without locks.
asio::io_context* ioc = nullptr;
tcp::acceptor* acceptor = nullptr;

asio::awaitable<void> answer(std::string_view data, bool split, bool& done) {
  tcp::socket s = co_await acceptor->async_accept(asio::use_awaitable);
  std::string head;
  // as_tuple turns a failed read into a value. An exception would end the coroutine before done is
  // set, and fuzzOne would go on waiting for it.
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    // When split, seven bytes go out as three and then four; otherwise the first write takes
    // everything and the second is empty.
    const std::size_t half = split ? data.size() / 2 : data.size();
    co_await asio::async_write(s, asio::buffer(data.substr(0, half)), asio::as_tuple(asio::use_awaitable));
    co_await asio::async_write(s, asio::buffer(data.substr(half)), asio::as_tuple(asio::use_awaitable));
  }
  // Closes one direction only: the client sees the end of the answer, while this side can still
  // read.
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  // Until the client lets go, so that it reads the end rather than a reset.
  char sink[512];
  for (;;) {
    auto [rec, got] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  done = true;
}

asio::awaitable<void> ask(relay::OutboundClient& client, bool head, bool& done) {
  relay::OutboundRequest req;
  req.method = head ? "HEAD" : "GET";
  req.url = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/fuzz";
  req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Result<relay::OutboundResponse> resp = co_await client.async_exchange(std::move(req), asio::use_awaitable);
  if (resp) {
    check(resp->status >= 100 && resp->status <= 999, "status outside 100-999");
    check(resp->body != nullptr, "a response without a body reader");
    for (const relay::Header& h : resp->headers) {
      check(relay::validFieldValue(h.name) && relay::validFieldValue(h.value), "CR, LF or NUL in an answer field");
      if (resp->plainFields) {
        check(relay::validHeaderName(h.name), "plain field name is not a token");
        check(!relay::isHopByHop(h.name), "hop-by-hop field passed on");
      }
    }
    std::string buf(1024, '\0');
    std::size_t total = 0;
    for (;;) {
      Result<std::size_t> n = co_await resp->body->async_read_some(asio::buffer(buf), asio::use_awaitable);
      if (!n || *n == 0) break;
      check(*n <= buf.size(), "read more than the buffer");
      total += *n;
      // Checked after each read, so a body that never ends fails at 64 MiB instead of keeping the
      // loop going.
      check(total < (std::size_t{64} << 20), "body larger than any answer of this size could give");
    }
  }
  done = true;
}

}  // namespace

void setUp() {
  ioc = new asio::io_context(1);
  // Port 0 lets the system pick a free one, which ask reads back. The constructor already listens,
  // so a connection can queue before it is accepted.
  acceptor = new tcp::acceptor(*ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

void fuzzOne(std::string_view data) {
  if (data.empty()) return;
  // Bit 0 asks with HEAD and bit 1 splits the answer, so a first byte of 3 does both.
  const auto flags = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  relay::TransportSettings settings;
  settings.proxyEnv = relay::ProxyEnv{};
  settings.maxResponseHeaderBytes = 2048;
  {
    auto client = std::make_shared<relay::H1Client>(*ioc, settings, nullptr);
    bool served = false;
    bool asked = false;
    asio::co_spawn(*ioc, answer(data, (flags & 2) != 0, served), asio::detached);
    asio::co_spawn(*ioc, ask(*client, (flags & 1) != 0, asked), asio::detached);
    while (!asked) {
      // Once out of work the context stays stopped, and run_one would return at once without a
      // restart.
      ioc->restart();
      ioc->run_one();
    }
    // ask holds a reference to the client, so it must stay until asked is set; answer reads until
    // the connection ends, so it must go before the wait for served.
    client.reset();
    while (!served) {
      ioc->restart();
      ioc->run_one();
    }
  }
  // Runs what is still ready, without blocking, so that it does not run during the next input.
  ioc->restart();
  ioc->poll();
}

}  // namespace corvane::fuzz
