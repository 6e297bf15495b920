// Strict JSON decoding of the configuration records: a streaming reader over Boost.JSON's
// parser that feeds events straight into the records, described by small field tables.
//
// Decoding follows the rules of the configuration file: keys match a field exactly or, failing
// that, without regard to ASCII case; unknown keys fail (strict mode) or are skipped (lenient
// mode); a repeated key is decoded again over the earlier value, so the later one wins; JSON
// null leaves text, integer, bool and record fields alone and empties optional values, lists
// and maps; integer fields take only whole numbers in the signed 64-bit range. The first
// semantic error is kept while the parser goes on, so a syntax error anywhere in the value is
// reported in preference. Nothing recurses on the input beyond the parser's depth limit.
// Package-internal; not thread-safe (one decoder per load).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "internal/util/error.hpp"

namespace corvane::config::internal {

/// Nesting deeper than this fails the load instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 10000;

/// What a field holds, and so which JSON values it takes.
enum class Kind {
  kString,
  kInt,
  kOptInt,
  kBool,
  kOptBool,
  kNumber,
  kStringList,
  kStringMap,
  kAnyMap,
  kRecord,
  kOptRecord,
  kSecretsMap,
  // Element kinds, never a field's own kind.
  kSecretsEntry,
  kAny,
  kSkip,
};

struct Record;

/// One JSON key of a record: its kind and how to reach the field from the record's address.
struct Field {
  std::string_view key;
  Kind kind;
  std::function<void*(void*)> addr;
  const Record* record = nullptr;  // kRecord, kOptRecord: the nested record's table
};

/// The field table of one record type, plus how to engage and empty an optional of it.
struct Record {
  std::vector<Field> fields;
  void* (*engage)(void* optional) = nullptr;
  void (*disengage)(void* optional) = nullptr;
};

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::kString;
  else if constexpr (std::is_same_v<T, int64_t>) return Kind::kInt;
  else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return Kind::kOptInt;
  else if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return Kind::kOptBool;
  else if constexpr (std::is_same_v<T, double>) return Kind::kNumber;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Kind::kStringList;
  else if constexpr (std::is_same_v<T, StringMap>) return Kind::kStringMap;
  else if constexpr (std::is_same_v<T, std::map<std::string, boost::json::value>>) return Kind::kAnyMap;
  else if constexpr (std::is_same_v<T, decltype(Config::SecretsManagers)>) return Kind::kSecretsMap;
  else if constexpr (requires { typename T::value_type; T().has_value(); }) return Kind::kOptRecord;
  else return Kind::kRecord;
}

/// The field `key` of record type R at member `m`; `sub` is the table of a nested record.
template <class R, class T>
Field F(std::string_view key, T R::*m, const Record* sub = nullptr) {
  return Field{key, KindOf<T>(), [m](void* p) -> void* { return &(static_cast<R*>(p)->*m); }, sub};
}

/// A record table for type R.
template <class R>
Record MakeRecord(std::vector<Field> fields) {
  Record r;
  r.fields = std::move(fields);
  r.engage = [](void* o) -> void* {
    auto* opt = static_cast<std::optional<R>*>(o);
    if (!opt->has_value()) opt->emplace();
    return &**opt;
  };
  r.disengage = [](void* o) { static_cast<std::optional<R>*>(o)->reset(); };
  return r;
}

/// The fields of `inner`, reached through `project` from an outer record: how the kind-specific
/// keys of a secrets_managers entry stand flat beside "type".
std::vector<Field> Flatten(const std::vector<Field>& inner, const std::function<void*(void*)>& project);

/// Receives the events of one JSON value in document order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void ObjectBegin() = 0;
  virtual void ObjectEnd() = 0;
  virtual void ArrayBegin() = 0;
  virtual void ArrayEnd() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view s) = 0;
  /// `literal` is the number exactly as written.
  virtual void Number(std::string_view literal) = 0;
  virtual void Bool(bool b) = 0;
  virtual void Null() = 0;
};

/// Parses the first JSON value of `data`, passing its events to `sink`. Returns the number of
/// bytes taken by the value and the white space after it; the rest, if any, is not examined.
/// Errors: "EOF" for input that holds only white space, "unexpected EOF" for a value cut
/// short, otherwise a syntax error naming the byte offset.
[[nodiscard]] Result<std::size_t> ReadValue(std::string_view data, EventSink& sink);

/// Replays one JSON value into a sink (recorded events, or a text parsed again).
using Replay = std::function<Result<void>(EventSink&)>;

/// Decodes one value into the record `target` described by `rec`. `path` names the value in
/// messages ("secrets_managers.vault"); empty for the root.
[[nodiscard]] Result<void> DecodeRecord(const Replay& replay, void* target, const Record& rec,
                                        bool strict, const std::string& path);

/// Decodes the first JSON value of `data` into `cfg`, rejecting unknown keys; returns the
/// number of bytes taken as ReadValue does.
[[nodiscard]] Result<std::size_t> strictUnmarshal(std::string_view data, Config& cfg);

/// The hook for one non-null secrets_managers entry, defined beside the entry's rules.
[[nodiscard]] Result<void> unmarshalSecretsEntry(const Replay& replay, SecretsManagerConfig& out,
                                                 const std::string& path);

/// The field table of Config.
const Record& ConfigRecord();

/// True when `s` holds only JSON white space.
bool OnlyWhiteSpace(std::string_view s);

}  // namespace corvane::config::internal
