// One error value type for the whole code base, and Result<T> on std::expected.
//
// An Error is an immutable message plus the errors it wraps, shared by pointer so copies are
// cheap and keep their identity. Package-level errors (sentinels) are made once with New and
// compared by identity anywhere in a chain with Is; typed errors carry a payload found with As.
// No exception crosses a module boundary: library exceptions are caught at the edge and turned
// into an Error there.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {

class [[nodiscard]] Error {
 public:
  /// A new error with its own identity. Store it once to get a sentinel.
  static Error New(std::string message);

  /// Wraps `cause` behind a short context: "<context>: <cause message>".
  static Error Wrap(std::string_view context, const Error& cause);

  /// An error with an arbitrary message that wraps every error in `causes` (in order); for
  /// texts that place a wrapped message elsewhere than at the end, or wrap two errors.
  static Error WithCauses(std::string message, std::vector<Error> causes);

  /// A typed error: `payload` is found again with As<T>() anywhere in a chain.
  template <class T>
  static Error Typed(std::string message, T payload) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->payload = std::make_shared<const T>(std::move(payload));
    n->type = &typeid(T);
    return Error(std::move(n));
  }

  const std::string& message() const noexcept { return node_->message; }
  const std::vector<Error>& causes() const noexcept { return node_->causes; }

  /// True when this error or any error it wraps (depth first) is `target` itself.
  bool Is(const Error& target) const noexcept;

  /// The first payload of type T in the chain (depth first), or nullptr.
  template <class T>
  const T* As() const noexcept {
    if (node_->type != nullptr && *node_->type == typeid(T)) {
      return static_cast<const T*>(node_->payload.get());
    }
    for (const Error& c : node_->causes) {
      if (const T* p = c.As<T>()) return p;
    }
    return nullptr;
  }

  /// Identity, not message equality.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

/// Shorthand: a new error from a fmt format string, returned as a failure.
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::New(fmt::format(f, std::forward<Args>(args)...)));
}

/// Shorthand: wraps the error of a failed result behind a context.
template <class T>
std::unexpected<Error> Wrapped(std::string_view context, const Result<T>& r) {
  return Fail(Error::Wrap(context, r.error()));
}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
