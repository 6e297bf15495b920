/*
 * Builds the shared nodes behind Error and searches them. Every factory makes a fresh node, so two
 * errors with equal text stay distinct, and Is recurses through the causes comparing node
 * pointers.
 */
#include "internal/util/error.hpp"

namespace corvane {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message.reserve(context.size() + 2 + cause.message().size());
  n->message.append(context).append(": ").append(cause.message());
  // Copying the cause shares its node, so Is still finds a sentinel beneath the added context.
  n->causes.push_back(cause);
  return Error(std::move(n));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

bool Error::Is(const Error& target) const noexcept {
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

}  // namespace corvane
