// Per-thread reusable formatting buffers, so that formatting a record allocates nothing once a
// thread has logged a few lines.
#pragma once

#include <string>

namespace corvane::log {

/// Lends one of a few per-thread strings, empty, for the lifetime of this object; when all are
/// lent (nested use), a private string instead. Not to be passed to another thread.
class Scratch {
 public:
  Scratch() noexcept;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string& str() noexcept { return *s_; }

 private:
  std::string* s_;
  int slot_ = -1;
  std::string own_;
};

}  // namespace corvane::log
