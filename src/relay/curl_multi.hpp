// The outbound client of one event loop: libcurl's multi interface driven by Asio.
#pragma once

#include <cstddef>
#include <memory>

#include "relay/httpclient.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::relay {

/// An OutboundClient over one libcurl multi handle, with its own connection pool, driven by the
/// io_context it is built with: libcurl's sockets are watched with Asio waits and its timeouts
/// with one Asio timer, so the transfers make progress while that io_context runs.
///
/// Thread safety: none. Build one per event loop and use it, its exchanges and their bodies only
/// from the thread that runs that io_context. Destroy it before the io_context; destroying it
/// with transfers in flight aborts them (their handlers complete with ErrAborted, bodies read
/// ErrAborted) and closes every connection; no libcurl callback reaches it afterwards.
class CurlClient final : public OutboundClient {
 public:
  explicit CurlClient(asio::io_context& ioc, TransportSettings settings = {});
  ~CurlClient() override;

  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  executor_type get_executor() const noexcept override;

  /// What the client holds right now; for metrics and tests.
  struct Stats {
    std::size_t transfers = 0;  ///< exchanges whose transfer is still running
    std::size_t sockets = 0;    ///< descriptors libcurl asked to be watched
  };
  [[nodiscard]] Stats stats() const noexcept;

  class Core;  // the multi handle and its Asio glue

 private:
  void startExchange(OutboundRequest&& request, ExchangeHandler handler) override;

  std::shared_ptr<Core> core_;
};

}  // namespace corvane::relay
