/*
 * Turns SIGINT and SIGTERM into a context cancellation on a private thread. The constructor arms
 * the wait before that thread runs the loop, since run() returns at once without pending work.
 */
#include "relay/signals.hpp"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

namespace corvane::relay {

namespace asio = boost::asio;

struct SignalCapture::Impl {
  asio::io_context io{1};
  asio::signal_set signals{io, SIGINT, SIGTERM};

  void wait(SignalCapture& owner) {
    signals.async_wait([this, &owner](const boost::system::error_code& ec, int signo) {
      if (ec) return;  // released
      int none = 0;
      // The exchange succeeds only while received_ is 0: after SIGINT then SIGTERM it still holds
      // SIGINT.
      if (owner.received_.compare_exchange_strong(none, signo)) owner.cancel_();
      // Keep capturing: a later signal must find a handler, not the default disposition.
      wait(owner);
    });
  }
};

SignalCapture::SignalCapture(const util::Context& parent) : SignalCapture(util::WithCancel(parent)) {}

SignalCapture::SignalCapture(std::pair<util::Context, util::CancelFunc> ctx)
    : impl_(std::make_unique<Impl>()), ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  impl_->wait(*this);
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SignalCapture::~SignalCapture() { Release(); }

void SignalCapture::Release() {
  if (!thread_.joinable()) return;
  // Posted so that only the capture thread touches the running signal set; the cancelled wait does
  // not re-arm, run() ends and the join returns.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->signals.cancel(ignored);
    impl->signals.clear(ignored);
  });
  thread_.join();
}

}  // namespace corvane::relay
