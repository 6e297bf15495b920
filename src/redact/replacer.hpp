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
/// An Aho-Corasick automaton with a full transition table over byte classes: one dependent table
/// load per input byte while nothing matches, whatever the number of texts.
///
/// Thread safety: immutable once built; any number of threads may call Replace and Contains.
class Replacer final {
 public:
  /// `pairs`: text and replacement; texts must be distinct and non-empty. With
  /// `ignoreASCIICase`, ASCII letters match either case.
  ///
  /// `maxKey` (not with `ignoreASCIICase`), when not 0: the automaton holds only the first
  /// `maxKey` bytes of a longer text, whose occurrence is then checked byte for byte where that
  /// prefix is found. An automaton of whole texts costs a table row per byte of them, which for
  /// megabyte tokens was gigabytes and seconds a build. Where only the prefix occurs, nothing
  /// is replaced there, and a text may still start inside it.
  explicit Replacer(const std::vector<std::pair<std::string, std::string>>& pairs, bool ignoreASCIICase = false,
                    std::size_t maxKey = 0);

  /// When some text occurs in `in`, sets `out` to the replaced text and returns true; otherwise
  /// returns false without touching `out` (and without allocating).
  bool Replace(std::string_view in, std::string& out) const;

  /// Whether any text occurs in `in`.
  bool Contains(std::string_view in) const;

  /// Whether a text of `a` or of `b` (when given) occurs in `in`: both automata in one pass,
  /// whose independent table walks overlap in the processor.
  static bool EitherContains(const Replacer& a, const Replacer* b, std::string_view in);

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Set in a transition whose target state ends some text: the scans that only ask whether
  // anything occurs test the value they load anyway instead of loading the target's output.
  static constexpr std::uint32_t kEndsText = 0x80000000u;

  // One row per state: a transition per byte class (holding the target row's offset, with
  // kEndsText), then the longest text ending in this state (or kNone), then the state's depth.
  std::uint32_t step(std::uint32_t row, char c) const { return table_[row + cls_[static_cast<unsigned char>(c)]]; }
  std::uint32_t next(std::uint32_t row, char c) const { return step(row, c) & ~kEndsText; }
  std::uint32_t outOf(std::uint32_t row) const { return table_[row + classes_]; }
  std::uint32_t depthOf(std::uint32_t row) const { return table_[row + classes_ + 1]; }

  std::array<std::uint32_t, 256> cls_{};
  std::uint32_t classes_ = 1;
  std::vector<std::uint32_t> table_;
  std::vector<std::string> texts_;  // the automaton's keys
  std::vector<std::string> repls_;
  // Per key: the longer texts it begins, longest first, with their replacements.
  std::vector<std::vector<std::pair<std::string, std::string>>> longer_;
  std::vector<bool> exact_;  // per key: whether it is a text of its own, not only a longer one's start
};

}  // namespace corvane::redact
