// What both outbound clients share: a completion handler kept until its result is known, and
// streaming gzip decoding.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "internal/util/format.hpp"
#include "relay/headers.hpp"
#include "relay/httpclient.hpp"

namespace corvane::relay::outbound {

/// The methods a client may send again without asking (RFC 9110, 9.2.2).
inline bool idempotentMethod(std::string_view m) noexcept {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

/// Why an answer of 101 Switching Protocols is refused.
inline constexpr std::string_view kUnaskedSwitch = "101 Switching Protocols to a request that asked for no upgrade";

/// A completion handler waiting for its result, with the work it keeps alive on its executor.
/// complete() posts, so a caller never runs inside libcurl or inside the call that stored it.
template <class Signature>
class Pending;

template <class... Args>
class Pending<void(Args...)> {
 public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  Pending() = default;
  Pending(Handler h, const asio::any_io_executor& fallback) : handler_(std::move(h)) {
    const auto* loop = fallback.template target<asio::io_context::executor_type>();
    if (loop != nullptr && loop->running_in_this_thread()) {
      keepLoop(*loop);
    } else {
      keepRemote(fallback);
    }
  }

  // The same for a handler that belongs to `loop`, without the type-erased executor.
  Pending(Handler h, const asio::io_context::executor_type& loop) : handler_(std::move(h)) {
    if (loop.running_in_this_thread()) {
      keepLoop(loop);
    } else {
      keepRemote(asio::any_io_executor(loop));
    }
  }

  Pending(Pending&& other) noexcept = default;
  // Boost 1.81's any_completion_handler move assignment wraps the source instead of taking it
  // over (and recurses), so only its move constructor and swap are used.
  Pending& operator=(Pending&& other) noexcept {
    Handler taken(std::move(other.handler_));
    handler_.swap(taken);
    loop_ = std::move(other.loop_);
    other.loop_.reset();
    remote_ = std::move(other.remote_);
    return *this;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }

  asio::cancellation_slot slot() const noexcept { return asio::get_associated_cancellation_slot(handler_); }

  /// Runs the completion now when the caller already runs on the handler's executor (from inside
  /// an asynchronous completion, never from the call that stored it), else posts it.
  template <class... A>
  void dispatch(A&&... args) {
    Handler h(std::move(handler_));
    if (auto s = asio::get_associated_cancellation_slot(h); s.is_connected()) s.clear();
    if (loop_) {
      const LoopWork loop = std::move(*loop_);
      loop_.reset();
      if (loop.running_in_this_thread()) {
        // What asio::dispatch would do here, without looking up the handler's executor.
        std::move(h)(std::forward<A>(args)...);
        return;
      }
      asio::dispatch(loop, asio::append(std::move(h), std::forward<A>(args)...));
      return;
    }
    const std::unique_ptr<Remote> remote = std::move(remote_);
    asio::dispatch(remote->fallback, asio::append(std::move(h), std::forward<A>(args)...));
  }

  /// Posts the completion; it runs on the handler's own executor.
  template <class... A>
  void complete(A&&... args) {
    Handler h(std::move(handler_));  // leaves handler_ empty
    if (auto s = asio::get_associated_cancellation_slot(h); s.is_connected()) s.clear();
    if (loop_) {
      asio::post(*loop_, asio::append(std::move(h), std::forward<A>(args)...));
      loop_.reset();
      return;
    }
    const std::unique_ptr<Remote> remote = std::move(remote_);
    asio::post(remote->fallback, asio::append(std::move(h), std::forward<A>(args)...));
  }

 private:
  using LoopWork = std::decay_t<decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                                      asio::execution::outstanding_work.tracked))>;
  // A handler stored from another thread (tests, callers outside a loop): the executor to
  // complete on, and the work that keeps the handler's own executor busy meanwhile.
  struct Remote {
    asio::any_io_executor fallback;
    asio::any_completion_executor work;
  };

  // Stored by a task of the loop that will complete it (every relayed request): the loop's own
  // executor keeps it busy. Asking the type-erased handler for its executor would allocate
  // twice, and dispatching through it three times more.
  void keepLoop(const asio::io_context::executor_type& loop) {
    loop_.emplace(asio::prefer(loop, asio::execution::outstanding_work.tracked));
  }
  void keepRemote(const asio::any_io_executor& fallback) {
    remote_ = std::make_unique<Remote>(Remote{
        fallback,
        asio::prefer(asio::get_associated_executor(handler_, fallback), asio::execution::outstanding_work.tracked)});
  }

  // Kept small: an exchange holds two of these, and every line of an exchange is read once more
  // when it ends, long after the request was sent when many requests are in flight.
  Handler handler_;
  std::optional<LoopWork> loop_;     // set when stored on the loop's own thread
  std::unique_ptr<Remote> remote_;  // set otherwise
};

using ExchangePending = Pending<void(Result<OutboundResponse>)>;
using ReadPending = Pending<void(Result<std::size_t>)>;

/// Streaming gzip decoding (RFC 1952), members one after another as one body.
class GzipDecoder {
 public:
  GzipDecoder() {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~GzipDecoder() { inflateEnd(&zs_); }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
  };

  /// Inflates from `in` into `out` until `out` is full or `in` is used up.
  Result<Step> run(std::string_view in, asio::mutable_buffer out) {
    Step step;
    auto* dst = static_cast<unsigned char*>(out.data());
    while (step.consumed < in.size() && step.produced < out.size()) {
      if (ended_) {
        inflateReset(&zs_);
        ended_ = false;
      }
      started_ = true;
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + step.consumed));
      zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size() - step.consumed, UINT32_MAX));
      zs_.next_out = dst + step.produced;
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - step.produced, UINT32_MAX));
      const uInt inBefore = zs_.avail_in;
      const uInt outBefore = zs_.avail_out;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      step.consumed += inBefore - zs_.avail_in;
      step.produced += outBefore - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        return Fail(Error::New(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data")));
      }
    }
    return step;
  }

  /// True when a member was begun and not finished: the body ended too early.
  bool midStream() const noexcept { return started_ && !ended_; }

 private:
  z_stream zs_{};
  bool started_ = false;
  bool ended_ = false;
};

/// For an answer with `status` to a request that asked for gzip itself: a decoder when the
/// answer is gzip-encoded and has a body, with the two fields removed that no longer describe
/// the decoded body; else null. An answer without a body (204, 304, a length of 0) keeps its
/// fields as they came: there is nothing to decode.
inline std::unique_ptr<GzipDecoder> gzipFor(int status, Headers& headers) {
  const auto encoding = headerValue(headers, "Content-Encoding");
  if (!encoding || !equalFold(trimSpace(*encoding), "gzip")) return nullptr;
  // A second field is a second coding ("gzip, gzip" written on two lines): decoding one and
  // dropping both would pass the body on still encoded but labelled plain.
  if (std::count_if(headers.begin(), headers.end(), [](const Header& h) { return equalFold(h.name, "Content-Encoding"); }) > 1) {
    return nullptr;
  }
  if (status == 204 || status == 304) return nullptr;
  if (const auto length = headerValue(headers, "Content-Length"); length && trimSpace(*length) == "0") return nullptr;
  std::erase_if(headers, [](const Header& h) {
    return equalFold(h.name, "Content-Encoding") || equalFold(h.name, "Content-Length");
  });
  return std::make_unique<GzipDecoder>();
}

/// A short, quoted excerpt of upstream text for an error message.
inline std::string excerpt(std::string_view s) {
  constexpr std::size_t kMax = 64;
  return s.size() <= kMax ? util::Quote(s) : util::Quote(s.substr(0, kMax)) + "...";
}

/// The ResponseBody of an exchange object that has read(), abandon(), buffered(), paused(),
/// readReady() and executor(). Destroying it before the end aborts the exchange.
template <class Exchange>
class PulledBody final : public ResponseBody {
 public:
  explicit PulledBody(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~PulledBody() override { x_->abandon(); }
  PulledBody(const PulledBody&) = delete;
  PulledBody& operator=(const PulledBody&) = delete;

  std::size_t buffered() const noexcept override { return x_->buffered(); }
  bool paused() const noexcept override { return x_->paused(); }
  bool ready() const noexcept override { return x_->readReady(); }
  std::optional<Result<std::size_t>> try_read_some(asio::mutable_buffer buffer) override {
    if constexpr (requires { x_->tryRead(buffer); }) {
      return x_->tryRead(buffer);
    } else {
      return std::nullopt;
    }
  }

 private:
  void startRead(asio::mutable_buffer buffer, ReadHandler handler) override {
    ReadPending pending(std::move(handler), x_->executor());
    x_->read(buffer, std::move(pending));
  }

  std::shared_ptr<Exchange> x_;
};

}  // namespace corvane::relay::outbound
