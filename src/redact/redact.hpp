// Keeps secrets and access tokens out of log output.
//
// Two levels: five fixed patterns catch credentials by their shape (form parameters, JSON
// members, authorization values, API-key headers, PEM private keys); a process-wide registry
// catches the values the process actually knows: registered secrets become "[REDACTED]", tokens
// their masked form (first four bytes and length), so that log readers can tell tokens apart.
//
// Thread safety: everything here may be called from any thread at any time. Registrations take
// the registry's write lock and rebuild under it; redaction takes the read lock only to pick up
// the current automaton, then scans without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/attr.hpp"
#include "internal/log/writer.hpp"
#include "internal/util/error.hpp"

namespace corvane::redact {

inline constexpr std::string_view kMarker = "[REDACTED]";

class Replacer;

/// Secrets and tokens to replace. The process has one (Registry::Process()); separate instances
/// exist for tests and benchmarks.
class Registry final {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// The process-wide registry the package-level functions use.
  static Registry& Process();

  /// Registers a secret (surrounding white space removed); fewer than 6 bytes are ignored.
  /// Secrets are never forgotten.
  void AddSecret(std::string_view value);

  /// Registers a token (surrounding white space removed); fewer than 6 bytes are ignored. The 16
  /// most recently added distinct tokens are kept; a token already held keeps its place.
  void AddToken(std::string_view value);

 private:
  friend bool Redact(std::string_view text, std::string& out, const Registry& registry);
  friend bool Untouched(std::string_view text, const Registry& registry);

  void rebuild();  // under the write lock
  // The other forms of a registered value (encoded), made once; under the write lock.
  const std::vector<std::string>& formsOf(const std::string& value);
  // The automaton, or null before the first registration. `holder` keeps it alive when it is
  // not the one this thread keeps.
  const Replacer* current(std::shared_ptr<const Replacer>& holder) const;

  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> secrets_;
  std::vector<std::string> tokens_;  // oldest first
  std::map<std::string, std::vector<std::string>, std::less<>> forms_;
  // Swapped whole by rebuild; readers take a reference under the read lock and scan without
  // it, so that a steady stream of log lines never keeps a registration waiting.
  std::shared_ptr<const Replacer> replacer_;
  // Names the current automaton: a new number on every rebuild, never the same for two
  // registries. A thread that keeps the automaton of the number it reads skips the lock.
  std::atomic<std::uint64_t> version_;
};

/// Registers with the process registry.
void AddSecret(std::string_view value);
void AddToken(std::string_view value);

/// A token's display form: empty for the empty text, the marker up to 8 bytes, else its first 4
/// bytes, "…" and its length: "eyJh…(len=812)".
std::string MaskToken(std::string_view value);

/// The redacted text: the five patterns in order, then the registered texts.
std::string String(std::string_view text);
std::string String(std::string_view text, const Registry& registry);

/// Redacts into `out` and returns true when `text` held anything to redact; returns false,
/// leaving `out` alone and allocating nothing, when it did not. For hot paths that reuse buffers.
bool Redact(std::string_view text, std::string& out, const Registry& registry = Registry::Process());

/// Whether Redact would leave `text` and every part of it as they are: one pass that finds
/// neither a pattern's keyword nor a registered text. For callers that can then skip redacting
/// the parts one by one.
bool Untouched(std::string_view text, const Registry& registry = Registry::Process());

/// A writer that redacts each write as a whole before passing it on in one call.
class Writer final : public log::Writer {
 public:
  explicit Writer(std::shared_ptr<log::Writer> w, const Registry& registry = Registry::Process());

  /// Reports the length of the input on success (not that of the shorter redacted text), so that
  /// writers above see a complete write; the underlying writer's error when it fails.
  [[nodiscard]] Result<std::size_t> Write(std::string_view bytes) override;

  const std::shared_ptr<log::Writer>& W() const noexcept { return w_; }

 private:
  std::shared_ptr<log::Writer> w_;
  const Registry& registry_;
};

/// The attribute rewriter for the structured logger: texts redacted; errors, general values and
/// levels rendered as text and redacted; numbers, booleans, durations, times and groups as they
/// are. The key is never looked at nor changed.
log::Attr ReplaceAttr(std::span<const std::string_view> groups, log::Attr attr);

}  // namespace corvane::redact
