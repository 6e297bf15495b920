/*
 * Turns JSON text into configuration records by way of a stream of events. ReadValue runs
 * Boost.JSON's push parser, and Handler passes its keys, texts and number literals on to an
 * EventSink. Decoder is the sink that fills records: a key selects a Slot, the next value event
 * takes that slot and writes through its address, and a stack of frames follows the open
 * containers. A secrets_managers entry is instead handed to unmarshalSecretsEntry as something it
 * can replay. Events return nothing, so a caller must check the parser's result first and then
 * Decoder::error().
 */
#include "config/decode.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <locale.h>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "internal/util/format.hpp"

namespace corvane::config::internal {
namespace {

// The four bytes that JSON's grammar counts as white space; isspace would also take vertical tab
// and form feed.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Folds A-Z only, whatever the locale; bytes outside that range, UTF-8 sequences included, must
// match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}


// The wording for error messages. An optional reads like its plain type, and records and the
// remaining maps all read as "object".
const char* typeName(Kind k) {
  switch (k) {
    case Kind::kString: return "text";
    case Kind::kInt:
    case Kind::kOptInt: return "integer";
    case Kind::kBool:
    case Kind::kOptBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kStringList: return "list of texts";
    case Kind::kStringMap: return "map of text to text";
    default: return "object";
  }
}

// A whole number in the signed 64-bit range, written without fraction or exponent.
std::optional<int64_t> parseInteger(std::string_view lit) {
  // Refuses by form, not by value: 1.0 and 1e3 are whole numbers but fail here.
  if (lit.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // An out-of-range literal such as 9223372036854775808 sets ec; end falls short when characters
  // are left over.
  if (ec != std::errc() || end != lit.data() + lit.size()) return std::nullopt;
  return v;
}

// A finite double; a value too small to represent becomes zero (or a subnormal), as usual for
// decimal-to-binary conversion, while one too large is an error rather than an infinity.
std::optional<double> parseNumber(std::string_view lit) {
  double v = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec == std::errc() && end == lit.data() + lit.size()) return v;
  // The same code comes back for 1e400 and 1e-400. The isfinite test below separates them:
  // strtod_l gives infinity for the first, which is refused, and zero for the second, which is
  // kept.
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses subnormal results too; strtod in the C locale gives them.
    static const locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", locale_t{});
    // strtod_l needs a terminating NUL, which a string_view does not promise.
    std::string copy(lit);
    double d = ::strtod_l(copy.c_str(), nullptr, cLocale);
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// Where the next value goes. Its dotted path, needed only for messages and nested containers,
// is put together on demand from the parent's path and the key or index: a large list or map
// costs no text per element.
struct Slot {
  // The default matters: a default-made Slot discards whatever value comes next.
  Kind kind = Kind::kSkip;
  // Must point at an object of the type that kind implies, since Decoder casts it on the strength
  // of kind alone.
  void* addr = nullptr;
  const Record* record = nullptr;
  // Not owned: the path of the enclosing frame, or the decoder's root path.
  const std::string* parent = nullptr;
  std::string_view key;  // must outlive the slot: a table key or a key stored in the target
  // Set for list elements only; when set, Path ignores the key.
  std::optional<size_t> index;

  // Parent "a.b" with key "c" gives "a.b.c", and with index 2 gives "a.b[2]". An empty parent gets
  // no leading dot, and an empty key adds nothing to the parent's path.
  std::string Path() const {
    std::string out = parent != nullptr ? *parent : std::string();
    if (index) {
      out += fmt::format("[{}]", *index);
    } else if (!key.empty()) {
      if (!out.empty()) out += '.';
      out += key;
    }
    return out;
  }
};

// A container being filled.
struct Frame {
  enum class Type { kRecord, kStringMap, kAnyMap, kSecretsMap, kStringList, kAnyObject, kAnyArray, kSkip };
  Type type;
  // Its real type follows from type: the record, the map or the list itself, but for kAnyObject
  // and kAnyArray the json::value that holds the container. Null for kSkip.
  void* target = nullptr;
  const Record* record = nullptr;
  // Built once when the frame is pushed; the slots of its children point here.
  std::string path;
  Slot next;  // objects: the slot of the value after the current key
  // Position of the next element; only the two list types advance it.
  size_t index = 0;
};

// One recorded event of a secrets_managers entry, replayed for its two decoding passes.
struct Event {
  enum class Type { kObjectBegin, kObjectEnd, kArrayBegin, kArrayEnd, kKey, kString, kNumber, kBool, kNull };
  Type type;
  // An owned copy, because Handler clears its buffer once the sink call returns, so a view could
  // not be kept for the replay.
  std::string text;
  bool b = false;
};

// Copies the events of one value in order, so that it can be decoded after the parser has moved
// on.
class Recorder final : public EventSink {
 public:
  void ObjectBegin() override { add(Event::Type::kObjectBegin); ++depth; }
  void ObjectEnd() override { add(Event::Type::kObjectEnd); --depth; }
  void ArrayBegin() override { add(Event::Type::kArrayBegin); ++depth; }
  void ArrayEnd() override { add(Event::Type::kArrayEnd); --depth; }
  void Key(std::string_view k) override { add(Event::Type::kKey, k); }
  void String(std::string_view s) override { add(Event::Type::kString, s); }
  void Number(std::string_view lit) override { add(Event::Type::kNumber, lit); }
  void Bool(bool b) override { events.push_back(Event{Event::Type::kBool, {}, b}); }
  void Null() override { add(Event::Type::kNull); }

  // Leaves the events untouched, so it can run once per pass. It always reports success; a sink
  // that dislikes an event has to remember that itself.
  Result<void> Replay(EventSink& sink) const {
    for (const Event& e : events) {
      switch (e.type) {
        case Event::Type::kObjectBegin: sink.ObjectBegin(); break;
        case Event::Type::kObjectEnd: sink.ObjectEnd(); break;
        case Event::Type::kArrayBegin: sink.ArrayBegin(); break;
        case Event::Type::kArrayEnd: sink.ArrayEnd(); break;
        case Event::Type::kKey: sink.Key(e.text); break;
        case Event::Type::kString: sink.String(e.text); break;
        case Event::Type::kNumber: sink.Number(e.text); break;
        case Event::Type::kBool: sink.Bool(e.b); break;
        case Event::Type::kNull: sink.Null(); break;
      }
    }
    return {};
  }

  std::vector<Event> events;
  // Open containers so far. For {"a":{}} it runs 1, 2, 1, 0, and the return to 0 tells Decoder
  // that the entry is complete.
  int depth = 0;

 private:
  void add(Event::Type t, std::string_view text = {}) { events.push_back(Event{t, std::string(text)}); }
};

// Each event method keeps the same order: do nothing after an error, pass the event to the
// recorder while an entry is being captured, and only then act on a slot. A container that is
// accepted outside a capture pushes exactly one frame, which its end event pops.
class Decoder final : public EventSink {
 public:
  Decoder(void* root, const Record& rec, bool strict, std::string path)
      : strict_(strict), rootPath_(std::move(path)) {
    // root_ points at the rootPath_ member, so a Decoder must stay at the address where it was
    // built.
    root_ = Slot{Kind::kRecord, root, &rec, &rootPath_, {}, std::nullopt};
  }

  // Empty as long as every event was accepted. Look at it after the last event.
  const std::optional<Error>& error() const { return err_; }

  void ObjectBegin() override {
    // Once an error is set, frames_ may no longer match the nesting of the input, so no later
    // event may touch it.
    if (err_) return;
    if (capture_) {
      capture_->rec.ObjectBegin();
      return;
    }
    Slot s = takeSlot();
    switch (s.kind) {
      // The record is filled in place and not cleared first: fields that the object does not name
      // keep their values, also when a key is repeated.
      case Kind::kRecord: push(Frame::Type::kRecord, s.addr, s.record, s); break;
      // engage creates the record only if the optional is empty, so a second object for the same
      // key adds to the first.
      case Kind::kOptRecord: push(Frame::Type::kRecord, s.record->engage(s.addr), s.record, s); break;
      // Entries already in the map stay, and only the keys named in this object are replaced. A
      // list, by contrast, is cleared when its array begins.
      case Kind::kStringMap: push(Frame::Type::kStringMap, s.addr, nullptr, s); break;
      case Kind::kAnyMap: push(Frame::Type::kAnyMap, s.addr, nullptr, s); break;
      case Kind::kSecretsMap: push(Frame::Type::kSecretsMap, s.addr, nullptr, s); break;
      case Kind::kAny: {
        auto* v = static_cast<boost::json::value*>(s.addr);
        v->emplace_object();
        push(Frame::Type::kAnyObject, v, nullptr, s);
        break;
      }
      case Kind::kSecretsEntry:
        startCapture(s);
        // The opening event belongs to the entry too; without it the depth would never rise to 1
        // and the capture would not end correctly.
        capture_->rec.ObjectBegin();
        break;
      // A skipped object still needs a frame, so that its end event pops this one and not its
      // parent's.
      case Kind::kSkip: push(Frame::Type::kSkip, nullptr, nullptr, s); break;
      default: typeError("object", s); break;
    }
  }

  void ObjectEnd() override {
    if (err_) return;
    if (capture_) {
      capture_->rec.ObjectEnd();
      if (capture_->rec.depth == 0) finishCapture();
      return;
    }
    frames_.pop_back();
  }

  void ArrayBegin() override {
    if (err_) return;
    if (capture_) {
      capture_->rec.ArrayBegin();
      return;
    }
    Slot s = takeSlot();
    switch (s.kind) {
      case Kind::kStringList: {
        auto* list = static_cast<std::vector<std::string>*>(s.addr);
        // An array replaces the whole list, including defaults and the elements of an earlier
        // repeated key.
        list->clear();
        push(Frame::Type::kStringList, list, nullptr, s);
        break;
      }
      case Kind::kAny: {
        auto* v = static_cast<boost::json::value*>(s.addr);
        v->emplace_array();
        push(Frame::Type::kAnyArray, v, nullptr, s);
        break;
      }
      // The wrong shape is not refused here: arrays and scalars reach unmarshalSecretsEntry just
      // as objects do.
      case Kind::kSecretsEntry:
        startCapture(s);
        capture_->rec.ArrayBegin();
        break;
      case Kind::kSkip: push(Frame::Type::kSkip, nullptr, nullptr, s); break;
      default: typeError("array", s); break;
    }
  }

  void ArrayEnd() override {
    if (err_) return;
    if (capture_) {
      capture_->rec.ArrayEnd();
      if (capture_->rec.depth == 0) finishCapture();
      return;
    }
    frames_.pop_back();
  }

  // Prepares the slot for the value that follows. A key comes only inside an object, whose begin
  // event pushed a frame, so frames_ is not empty here.
  void Key(std::string_view key) override {
    if (err_) return;
    if (capture_) {
      capture_->rec.Key(key);
      return;
    }
    Frame& f = frames_.back();
    switch (f.type) {
      case Frame::Type::kRecord: {
        const Field* field = findField(*f.record, key);
        if (field == nullptr) {
          if (strict_) {
            fail(fmt::format("json: unknown field {}", util::Quote(key)));
            return;
          }
          // An empty slot has kind kSkip, so the value is passed over with everything nested in
          // it.
          f.next = Slot{};
          return;
        }
        // Uses the table's key and not the input's: it outlives the slot, and messages show the
        // field's own spelling even if the input differs in case.
        f.next = Slot{field->kind, field->addr(f.target), field->record, &f.path, field->key, std::nullopt};
        return;
      }
      case Frame::Type::kStringMap: {
        // Every key decodes into a fresh element, so a repeated key's earlier value is gone.
        auto& m = *static_cast<StringMap*>(f.target);
        auto it = m.try_emplace(std::string(key)).first;
        it->second.clear();
        // it->first is used because the key argument may be a view of Handler's buffer, which is
        // cleared after this call.
        f.next = Slot{Kind::kString, &it->second, nullptr, &f.path, it->first, std::nullopt};
        return;
      }
      case Frame::Type::kAnyMap: {
        auto& m = *static_cast<std::map<std::string, boost::json::value>*>(f.target);
        auto it = m.try_emplace(std::string(key)).first;
        it->second = nullptr;
        f.next = Slot{Kind::kAny, &it->second, nullptr, &f.path, it->first, std::nullopt};
        return;
      }
      case Frame::Type::kSecretsMap: {
        auto& m = *static_cast<decltype(Config::SecretsManagers)*>(f.target);
        auto it = m.try_emplace(std::string(key)).first;
        // Drops an earlier entry of the same name. With {"a":{...},"a":null} the name "a"
        // therefore ends up present but without a value.
        it->second.reset();
        f.next = Slot{Kind::kSecretsEntry, &it->second, nullptr, &f.path, it->first, std::nullopt};
        return;
      }
      case Frame::Type::kAnyObject: {
        auto& obj = static_cast<boost::json::value*>(f.target)->as_object();
        // A later insertion may move the object's elements. That does no harm, since the next key
        // comes only after this value is finished and nothing points into it any more.
        auto [it, inserted] = obj.insert_or_assign(key, nullptr);
        (void)inserted;
        f.next = Slot{Kind::kAny, &it->value(), nullptr, &f.path, std::string_view(it->key()), std::nullopt};
        return;
      }
      // Only kSkip can meet a key here; an object inside either list type gets a frame of its own
      // or is refused.
      case Frame::Type::kSkip:
      case Frame::Type::kStringList:
      case Frame::Type::kAnyArray:
        f.next = Slot{};
        return;
    }
  }

  void String(std::string_view s) override {
    if (err_) return;
    if (capture_) {
      capture_->rec.String(s);
      return;
    }
    Slot slot = takeSlot();
    switch (slot.kind) {
      case Kind::kString: static_cast<std::string*>(slot.addr)->assign(s); break;
      case Kind::kAny: *static_cast<boost::json::value*>(slot.addr) = boost::json::string_view(s.data(), s.size()); break;
      // A scalar is a complete entry in one event, so it needs no capture.
      case Kind::kSecretsEntry: scalarEntry(slot, [&](EventSink& k) { k.String(s); }); break;
      case Kind::kSkip: break;
      default: typeError("string", slot); break;
    }
  }

  void Number(std::string_view lit) override {
    if (err_) return;
    if (capture_) {
      capture_->rec.Number(lit);
      return;
    }
    Slot slot = takeSlot();
    switch (slot.kind) {
      case Kind::kInt:
      case Kind::kOptInt: {
        auto v = parseInteger(lit);
        if (!v) return typeError(fmt::format("number {}", lit), slot);
        if (slot.kind == Kind::kInt) *static_cast<int64_t*>(slot.addr) = *v;
        else *static_cast<std::optional<int64_t>*>(slot.addr) = *v;
        break;
      }
      // Free-form values store whole numbers as doubles too: 9007199254740993 becomes
      // 9007199254740992.
      case Kind::kNumber:
      case Kind::kAny: {
        auto v = parseNumber(lit);
        if (!v) {
          // typeName would call a kAny slot "object"; the copy makes the message for a literal
          // such as 1e400 say "number".
          Slot asNumber = slot;
          asNumber.kind = Kind::kNumber;
          return typeError(fmt::format("number {}", lit), asNumber);
        }
        if (slot.kind == Kind::kNumber) *static_cast<double*>(slot.addr) = *v;
        else *static_cast<boost::json::value*>(slot.addr) = *v;
        break;
      }
      case Kind::kSecretsEntry: scalarEntry(slot, [&](EventSink& k) { k.Number(lit); }); break;
      case Kind::kSkip: break;
      default: typeError(fmt::format("number {}", lit), slot); break;
    }
  }

  void Bool(bool b) override {
    if (err_) return;
    if (capture_) {
      capture_->rec.Bool(b);
      return;
    }
    Slot slot = takeSlot();
    switch (slot.kind) {
      case Kind::kBool: *static_cast<bool*>(slot.addr) = b; break;
      case Kind::kOptBool: *static_cast<std::optional<bool>*>(slot.addr) = b; break;
      case Kind::kAny: *static_cast<boost::json::value*>(slot.addr) = b; break;
      case Kind::kSecretsEntry: scalarEntry(slot, [&](EventSink& k) { k.Bool(b); }); break;
      case Kind::kSkip: break;
      default: typeError("bool", slot); break;
    }
  }

  void Null() override {
    if (err_) return;
    if (capture_) {
      capture_->rec.Null();
      return;
    }
    // The slot is taken even if null then changes nothing, because taking it appends the list
    // element: ["a",null] gives "a" and an empty text.
    Slot slot = takeSlot();
    switch (slot.kind) {
      case Kind::kOptInt: static_cast<std::optional<int64_t>*>(slot.addr)->reset(); break;
      case Kind::kOptBool: static_cast<std::optional<bool>*>(slot.addr)->reset(); break;
      case Kind::kOptRecord: slot.record->disengage(slot.addr); break;
      case Kind::kStringList: static_cast<std::vector<std::string>*>(slot.addr)->clear(); break;
      case Kind::kStringMap: static_cast<StringMap*>(slot.addr)->clear(); break;
      case Kind::kAnyMap: static_cast<std::map<std::string, boost::json::value>*>(slot.addr)->clear(); break;
      case Kind::kSecretsMap: static_cast<decltype(Config::SecretsManagers)*>(slot.addr)->clear(); break;
      case Kind::kAny: *static_cast<boost::json::value*>(slot.addr) = nullptr; break;
      // Text, integer, bool, record: null leaves the field as it is; an entry stays absent.
      default: break;
    }
  }

 private:
  // An entry being recorded, with the slot its decoded form will go to.
  struct Capture {
    Recorder rec;
    Slot slot;
  };

  // Searches the whole table for an exact match first, so that a field differing only in case
  // cannot win by standing earlier. The result points into rec, which must outlive its use.
  static const Field* findField(const Record& rec, std::string_view key) {
    for (const Field& f : rec.fields) {
      if (f.key == key) return &f;
    }
    for (const Field& f : rec.fields) {
      if (asciiEqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  // s.Path() reads the enclosing frame's path through the slot, so the text is complete before the
  // new frame is added.
  void push(Frame::Type t, void* target, const Record* rec, const Slot& s) {
    std::string path = s.Path();
    frames_.push_back(Frame{t, target, rec, std::move(path), {}, 0});
  }

  // Hands out the destination of the next value and uses it up. In a list this appends the
  // element; in an object it takes what Key prepared.
  Slot takeSlot() {
    // No open frame means this is the root value. The exchange leaves a skipping slot behind, so
    // the root is handed out once.
    if (frames_.empty()) return std::exchange(root_, Slot{});
    Frame& f = frames_.back();
    switch (f.type) {
      case Frame::Type::kStringList: {
        auto* list = static_cast<std::vector<std::string>*>(f.target);
        // The address holds only until the list grows again, and that happens no sooner than the
        // next element.
        return Slot{Kind::kString, &list->emplace_back(), nullptr, &f.path, {}, f.index++};
      }
      case Frame::Type::kAnyArray: {
        auto& arr = static_cast<boost::json::value*>(f.target)->as_array();
        return Slot{Kind::kAny, &arr.emplace_back(nullptr), nullptr, &f.path, {}, f.index++};
      }
      case Frame::Type::kSkip: return Slot{};
      default: return std::exchange(f.next, Slot{});
    }
  }

  void fail(std::string msg) {
    if (!err_) err_ = Error::New(std::move(msg));
  }

  // A text meant for an integer at a.b reads "json: cannot unmarshal string into field a.b of type
  // integer". The shorter form serves a value without a path, such as a root of the wrong type.
  void typeError(std::string_view what, const Slot& s) {
    const std::string path = s.Path();
    if (path.empty()) {
      fail(fmt::format("json: cannot unmarshal {} into a value of type {}", what, typeName(s.kind)));
    } else {
      fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, typeName(s.kind)));
    }
  }

  // Diverts the events that follow to the recorder; the caller must then record the opening event
  // itself.
  void startCapture(const Slot& s) {
    capture_.emplace();
    capture_->slot = s;
  }

  void finishCapture() {
    // The capture moves to a local that lives until decodeEntry returns, because the replay refers
    // to it. The slot's key and parent path are still good, as the frame of the surrounding map is
    // open.
    Capture cap = std::move(*capture_);
    capture_.reset();
    decodeEntry(cap.slot, [&cap](EventSink& k) { return cap.rec.Replay(k); });
  }

  // Wraps a single event as a Replay. The text behind it stays valid during the call, so the hook
  // may replay it more than once.
  template <class Emit>
  void scalarEntry(const Slot& s, Emit emit) {
    decodeEntry(s, [&emit](EventSink& k) -> Result<void> {
      emit(k);
      return {};
    });
  }

  void decodeEntry(const Slot& s, const Replay& replay) {
    auto* entry = static_cast<std::optional<SecretsManagerConfig>*>(s.addr);
    // Decoded into a local and moved over only on success, so a failed entry stays absent and is
    // never half filled.
    SecretsManagerConfig cfg;
    if (auto r = unmarshalSecretsEntry(replay, cfg, s.Path()); !r) {
      if (!err_) err_ = r.error();
      return;
    }
    *entry = std::move(cfg);
  }

  bool strict_;
  std::string rootPath_;
  Slot root_;
  // A deque, so that slots may point at a frame's path while further frames are pushed.
  std::deque<Frame> frames_;
  // Engaged from the opening event of an object or array entry until the matching close.
  std::optional<Capture> capture_;
  std::optional<Error> err_;
};

// Adapts Boost.JSON's push parser to an EventSink, joining texts and numbers split in parts.
class Handler {
 public:
  // The largest size_t in each case, so the parser sets no size limit of its own; nesting is
  // limited separately in ReadValue.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Handler(EventSink& sink) : sink_(sink) {}

  using ec_t = boost::json::error_code;
  using sv_t = boost::json::string_view;

  // Returning true tells the parser to go on. No callback here returns false, even after the sink
  // has met an error, so the rest of the syntax is still checked.
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { sink_.ArrayBegin(); return true; }
  bool on_array_end(std::size_t, ec_t&) { sink_.ArrayEnd(); return true; }
  bool on_object_begin(ec_t&) { sink_.ObjectBegin(); return true; }
  bool on_object_end(std::size_t, ec_t&) { sink_.ObjectEnd(); return true; }
  // Earlier pieces wait in buf_ for the call that brings the last one. Keys and numbers share the
  // buffer, which works because only one token is open at a time and each final call empties it.
  bool on_string_part(sv_t s, std::size_t, ec_t&) { buf_.append(s.data(), s.size()); return true; }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    sink_.String(joined(s));
    // Only after the sink has returned, since the view it was given may point into buf_.
    buf_.clear();
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) { buf_.append(s.data(), s.size()); return true; }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    sink_.Key(joined(s));
    buf_.clear();
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) { buf_.append(s.data(), s.size()); return true; }
  // The converted value is ignored and the literal passed on, so that Decoder can tell 1 from 1.0
  // and apply its own range rules.
  bool on_int64(int64_t, sv_t s, ec_t&) { return number(s); }
  bool on_uint64(uint64_t, sv_t s, ec_t&) { return number(s); }
  bool on_double(double, sv_t s, ec_t&) { return number(s); }
  bool on_bool(bool b, ec_t&) { sink_.Bool(b); return true; }
  bool on_null(ec_t&) { sink_.Null(); return true; }
  // Part of the handler interface; comments stay disabled, as ReadValue does not turn them on in
  // the options.
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

 private:
  // Pieces "ab" and "cd" with the last piece "ef" give "abcdef". A token that came whole is
  // returned as a view of the parser's text without a copy. Either view is good only until the
  // callback ends.
  std::string_view joined(sv_t last) {
    if (buf_.empty()) return {last.data(), last.size()};
    buf_.append(last.data(), last.size());
    return buf_;
  }
  bool number(sv_t s) {
    sink_.Number(joined(s));
    buf_.clear();
    return true;
  }

  EventSink& sink_;
  std::string buf_;
};

}  // namespace

// True for empty input as well, which ReadValue therefore reports as "EOF".
bool OnlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (!isJSONSpace(c)) return false;
  }
  return true;
}

std::vector<Field> Flatten(const std::vector<Field>& inner, const std::function<void*(void*)>& project) {
  std::vector<Field> out;
  for (const Field& f : inner) {
    Field g = f;
    // project turns the outer record's address into the inner one's, then the original accessor
    // finds the field. Both are captured by value, so the result does not depend on inner staying
    // alive.
    g.addr = [addr = f.addr, project](void* p) { return addr(project(p)); };
    out.push_back(std::move(g));
  }
  return out;
}

Result<std::size_t> ReadValue(std::string_view data, EventSink& sink) {
  if (OnlyWhiteSpace(data)) return Failf("EOF");
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<Handler> parser(opt, sink);
  boost::json::error_code ec;
  // false says that no more input will follow, so a value cut short gives the incomplete error
  // instead of waiting for another piece. n counts the bytes taken, or on failure marks where the
  // parser stopped.
  std::size_t n = parser.write_some(false, data.data(), data.size(), ec);
  if (!ec) return n;
  if (ec == boost::json::error::incomplete) return Failf("unexpected EOF");
  if (ec == boost::json::error::too_deep) {
    return Failf("invalid JSON at offset {}: nesting deeper than {} levels", n, kMaxDepth);
  }
  // The bound check guards data[n] below.
  if (ec == boost::json::error::syntax && n < data.size()) {
    // The parser stops on the offending byte; name it when the generic text would puzzle.
    const auto b = static_cast<unsigned char>(data[n]);
    if (b >= 0x80) return Failf("invalid JSON at offset {}: invalid UTF-8 or misplaced byte 0x{:02x}", n, b);
    // A raw tab inside a text, for instance, is reported as 0x09.
    if (b < 0x20) return Failf("invalid JSON at offset {}: unexpected control character 0x{:02x}", n, b);
  }
  return Failf("invalid JSON at offset {}: {}", n, ec.message());
}

Result<void> DecodeRecord(const Replay& replay, void* target, const Record& rec, bool strict,
                          const std::string& path) {
  Decoder d(target, rec, strict, path);
  // The replay's own failure, such as a syntax error, goes before the first error the decoder
  // kept.
  if (auto r = replay(d); !r) return r;
  if (d.error()) return Fail(*d.error());
  return {};
}

Result<std::size_t> strictUnmarshal(std::string_view data, Config& cfg) {
  // The empty root path makes messages start at the top-level key, as in "a.b".
  Decoder d(&cfg, ConfigRecord(), true, "");
  auto n = ReadValue(data, d);
  // Checked before d.error() for the same reason as in DecodeRecord.
  if (!n) return n;
  if (d.error()) return Fail(*d.error());
  return n;
}

}  // namespace corvane::config::internal
