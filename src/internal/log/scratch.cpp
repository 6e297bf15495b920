#include "internal/log/scratch.hpp"

namespace corvane::log {
namespace {

// Deep enough for a handler that formats while the plain line logger stamps and a redacting
// writer filters, all on one thread.
constexpr int kSlots = 4;
// A record this large is rare; keeping its buffer would pin the memory for the thread's life.
constexpr std::size_t kKeepCapacity = 64 * 1024;

struct Pool {
  std::string bufs[kSlots];
  bool lent[kSlots] = {};
};
thread_local Pool pool;

}  // namespace

Scratch::Scratch() noexcept : s_(&own_) {
  for (int i = 0; i < kSlots; ++i) {
    if (!pool.lent[i]) {
      pool.lent[i] = true;
      slot_ = i;
      s_ = &pool.bufs[i];
      s_->clear();
      return;
    }
  }
}

Scratch::~Scratch() {
  if (slot_ < 0) return;
  if (s_->capacity() > kKeepCapacity) std::string().swap(*s_);
  pool.lent[slot_] = false;
}

}  // namespace corvane::log
