// The outbound client of one event loop for plain-http upstreams reached directly: HTTP/1.1
// written and read by us over pooled Asio sockets. Everything else (https, a proxy, credentials
// in the URL) goes to the client it is given as fallback (libcurl's).
#pragma once

#include <cstddef>
#include <memory>

#include "relay/httpclient.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::relay {

/// An OutboundClient that speaks HTTP/1.1 itself for "http" URLs without user information when
/// no proxy applies, with its own connection pool (at most TransportSettings::maxIdleConns idle
/// connections, none older than idleConnTimeout), and hands every other request to `fallback`.
/// The request head is written in one piece and the response parsed as it arrives; bodies stream
/// both ways with backpressure, as OutboundClient describes.
///
/// Thread safety: none. Build one per event loop and use it, its exchanges and their bodies only
/// from the thread that runs that io_context. Destroy it before the io_context; destroying it
/// with exchanges in flight aborts them (their handlers complete with ErrAborted, bodies read
/// ErrAborted) and closes every connection.
class H1Client final : public OutboundClient {
 public:
  H1Client(asio::io_context& ioc, TransportSettings settings, std::shared_ptr<OutboundClient> fallback);
  ~H1Client() override;

  H1Client(const H1Client&) = delete;
  H1Client& operator=(const H1Client&) = delete;

  executor_type get_executor() const noexcept override;

  /// What the client holds right now; for metrics and tests.
  struct Stats {
    std::size_t exchanges = 0;  ///< exchanges holding a connection
    std::size_t idle = 0;       ///< connections kept for reuse
    std::size_t opened = 0;     ///< connections opened since the start
  };
  [[nodiscard]] Stats stats() const noexcept;

  class Core;  // the pool and the exchanges in flight

 private:
  void startExchange(OutboundRequest&& request, ExchangeHandler handler) override;

  std::shared_ptr<Core> core_;
  std::shared_ptr<OutboundClient> fallback_;
};

}  // namespace corvane::relay
