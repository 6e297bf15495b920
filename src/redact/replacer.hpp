// A multi-text replacer: finds many fixed texts in one pass over the input.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::redact {

/// Replaces fixed texts. Scanning left to right, at each position the longest text that starts
/// there is replaced and the scan continues after it; where none starts, one byte is copied.
/// Replacements are not scanned again.
///
/// An Aho-Corasick automaton with a full transition table over byte classes: one table step per
/// input byte while nothing matches, whatever the number of texts.
///
/// Thread safety: immutable once built; any number of threads may call Replace.
class Replacer final {
 public:
  /// `pairs`: text and replacement; texts must be distinct and non-empty.
  explicit Replacer(const std::vector<std::pair<std::string, std::string>>& pairs);

  /// When some text occurs in `in`, sets `out` to the replaced text and returns true; otherwise
  /// returns false without touching `out` (and without allocating).
  bool Replace(std::string_view in, std::string& out) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t step(std::uint32_t state, char c) const {
    return delta_[state * classes_ + cls_[static_cast<unsigned char>(c)]];
  }

  std::array<std::uint16_t, 256> cls_{};
  std::uint32_t classes_ = 1;
  std::vector<std::uint32_t> delta_;  // state * classes_ + class -> state
  std::vector<std::uint32_t> depth_;  // length of the text a state stands for
  std::vector<std::uint32_t> out_;    // longest registered text ending here, or kNone
  std::vector<std::string> texts_;
  std::vector<std::string> repls_;
};

}  // namespace corvane::redact
