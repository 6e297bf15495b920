#include "internal/log/handler.hpp"

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/log/detail.hpp"
#include "internal/log/log.hpp"
#include "internal/log/scratch.hpp"
#include "internal/util/json.hpp"

namespace corvane::log {
namespace {

// Walks a record's attributes through the ReplaceAttr hook and the group nesting; the format
// itself (text or JSON) is the Derived class's business.
template <class Derived>
class Walker {
 public:
  // `replace` null or empty: no hook. With `noteVerbatim`, the walker notes whether every text
  // value went into the buffer byte for byte (in quotation marks or not).
  Walker(std::string& buf, const ReplaceAttrFunc* replace, bool noteVerbatim = false)
      : buf_(buf), replace_(replace != nullptr && *replace ? replace : nullptr), noting_(noteVerbatim) {}

  bool verbatim() const noexcept { return verbatim_; }

  // The built-in attributes: rewritten like any other, and dropped when the key comes back empty.
  void builtin(Text key, Value value) {
    if (replace_ == nullptr) {
      self().scalar(key.view(), value);
      return;
    }
    const Attr a = (*replace_)(groups_, Attr{key, std::move(value)});
    if (!a.key.empty()) self().scalar(a.key.view(), a.value);
  }

  void attrs(std::span<const Attr> list) {
    for (const Attr& a : list) attr(a);
  }

 protected:
  std::string& buf_;
  std::vector<std::string_view> groups_;

  // `s` was just written from `at` on, as `quote` renders it.
  template <class Quote>
  void text(std::string_view s, Quote quote) {
    const std::size_t at = buf_.size();
    quote(buf_, s);
    if (!noting_ || !verbatim_) return;
    const std::string_view w = std::string_view(buf_).substr(at);
    verbatim_ = w == s || (w.size() == s.size() + 2 && w.substr(1, s.size()) == s);
  }
  void notVerbatim() noexcept { verbatim_ = false; }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  void attr(const Attr& in) {
    if (in.value.kind() == Kind::kGroup) {
      group(in);
      return;
    }
    if (replace_ == nullptr) {
      if (!in.key.empty()) self().scalar(in.key.view(), in.value);
      return;
    }
    const Attr a = (*replace_)(groups_, in);
    if (a.key.empty()) return;
    if (a.value.kind() == Kind::kGroup) {
      group(a);
    } else {
      self().scalar(a.key.view(), a.value);
    }
  }

  void group(const Attr& g) {
    const auto members = g.value.group();
    if (members.empty()) return;
    // A group without a name is no group: its members join the enclosing level.
    if (g.key.empty()) {
      attrs(members);
      return;
    }
    groups_.push_back(g.key.view());
    self().open(g.key.view());
    attrs(members);
    self().close();
    groups_.pop_back();
  }

  const ReplaceAttrFunc* replace_;
  const bool noting_;
  bool verbatim_ = true;
};

class TextWalker final : public Walker<TextWalker> {
 public:
  using Walker::Walker;

  void scalar(std::string_view key, const Value& v) {
    if (prefix_.empty() && !detail::NeedsQuoting(key)) {
      // Keys are nearly always plain names: the separator, the key and "=" in one write.
      const std::size_t at = buf_.size();
      const std::size_t sep = at == 0 ? 0 : 1;
      buf_.resize_and_overwrite(at + sep + key.size() + 1, [&](char* p, std::size_t) {
        if (sep != 0) p[at] = ' ';
        std::memcpy(p + at + sep, key.data(), key.size());
        p[at + sep + key.size()] = '=';
        return at + sep + key.size() + 1;
      });
      value(v);
      return;
    }
    if (!buf_.empty()) buf_.push_back(' ');
    if (prefix_.empty()) {
      detail::AppendMaybeQuoted(buf_, key);
    } else {
      const std::size_t n = prefix_.size();
      prefix_ += key;
      detail::AppendMaybeQuoted(buf_, prefix_);
      prefix_.resize(n);
    }
    buf_.push_back('=');
    value(v);
  }
  void begin() {}
  void end() { buf_.push_back('\n'); }
  void open(std::string_view key) {
    prefix_ += key;
    prefix_.push_back('.');
  }
  void close() {
    prefix_.pop_back();
    prefix_.resize(prefix_.rfind('.') == std::string::npos ? 0 : prefix_.rfind('.') + 1);
  }

 private:
  void value(const Value& v) {
    switch (v.kind()) {
      case Kind::kString:
        // Written as it is when it needs no quotation marks: nothing to compare afterwards.
        if (!detail::NeedsQuoting(v.string())) {
          buf_ += v.string();
          return;
        }
        text(v.string(), detail::AppendMaybeQuoted);
        return;
      case Kind::kError: text(v.error().message(), detail::AppendMaybeQuoted); return;
      case Kind::kAny:
      case Kind::kGroup: {
        Scratch s;
        v.AppendText(s.str());
        text(s.str(), detail::AppendMaybeQuoted);
        return;
      }
      default: v.AppendText(buf_); return;  // never needs quoting
    }
  }

  std::string prefix_;
};

class JSONWalker final : public Walker<JSONWalker> {
 public:
  using Walker::Walker;

  void scalar(std::string_view key, const Value& v) {
    member(key);
    switch (v.kind()) {
      case Kind::kString: text(v.string(), util::json::AppendString); return;
      case Kind::kError: text(v.error().message(), util::json::AppendString); return;
      case Kind::kInt64:
      case Kind::kUint64:
      case Kind::kBool: v.AppendText(buf_); return;
      case Kind::kDouble: util::json::AppendNumber(buf_, v.float64()); return;
      case Kind::kDuration: fmt::format_to(std::back_inserter(buf_), "{}", v.duration().count()); return;
      case Kind::kTime:
      case Kind::kLevel:
        buf_.push_back('"');
        v.AppendText(buf_);  // ASCII without anything to escape
        buf_.push_back('"');
        return;
      case Kind::kAny:
        // The hook turns such a value into its text, which this format writes differently.
        notVerbatim();
        v.any().AppendJSON(buf_);
        return;
      case Kind::kGroup: {
        Scratch s;
        v.AppendText(s.str());
        text(s.str(), util::json::AppendString);
        return;
      }
    }
  }
  void begin() { buf_.push_back('{'); }
  void end() { buf_ += "}\n"; }
  void open(std::string_view key) {
    member(key);
    buf_.push_back('{');
    first_ = true;
  }
  void close() {
    buf_.push_back('}');
    first_ = false;
  }

 private:
  void member(std::string_view key) {
    if (!first_) buf_.push_back(',');
    first_ = false;
    util::json::AppendString(buf_, key);
    buf_.push_back(':');
  }

  bool first_ = true;
};

// Formats outside the lock, writes inside it: one Write per record, records never interleave.
template <class W>
class FormatHandler final : public Handler {
 public:
  FormatHandler(std::shared_ptr<Writer> out, HandlerOptions options)
      : out_(std::move(out)), options_(std::move(options)) {}

  bool Enabled(Level level) const noexcept override { return level >= options_.level; }

  Result<void> Handle(const Record& r) override {
    Scratch s;
    std::string& line = s.str();
    if (options_.replace_attr && options_.untouched) {
      // Most lines hold nothing the hooks would change: one test of the line instead of one
      // call per attribute and a rewrite of the line.
      W w(line, nullptr, /*noteVerbatim=*/true);
      format(w, r);
      if (w.verbatim() && options_.untouched(line)) return write(line);
      line.clear();
    }
    W w(line, &options_.replace_attr);
    format(w, r);
    if (options_.rewrite_line) {
      Scratch rewritten;
      if (options_.rewrite_line(line, rewritten.str())) return write(rewritten.str());
    }
    return write(line);
  }

 private:
  static void format(W& w, const Record& r) {
    w.begin();
    w.builtin("time", Value::Time(r.time));
    w.builtin("level", Value::OfLevel(r.level));
    w.builtin("msg", Value::String(r.message));
    w.attrs(r.context);
    w.attrs(r.attrs);
    w.end();
  }

  Result<void> write(std::string_view line) {
    std::lock_guard lock(mu_);
    auto written = out_->Write(line);
    if (!written) return Fail(written.error());
    return {};
  }

  std::shared_ptr<Writer> out_;
  HandlerOptions options_;
  std::mutex mu_;
};

}  // namespace

// Known to SetDefault, which must not route the line logger into the handler that writes to it.
class PlainHandler final : public Handler {
 public:
  explicit PlainHandler(HandlerOptions options) : options_(std::move(options)) {}

  bool Enabled(Level level) const noexcept override { return level >= options_.level; }

  Result<void> Handle(const Record& r) override {
    Scratch s;
    std::string& buf = s.str();
    AppendLevel(buf, r.level);
    buf.push_back(' ');
    buf += r.message;
    TextWalker w(buf, &options_.replace_attr);
    w.attrs(r.context);
    w.attrs(r.attrs);
    if (options_.rewrite_line) {
      Scratch rewritten;
      if (options_.rewrite_line(buf, rewritten.str())) {
        PrintLine(rewritten.str());
        return {};
      }
    }
    PrintLine(buf);
    return {};
  }

 private:
  HandlerOptions options_;
};

bool detail::IsPlainHandler(const Handler* h) { return dynamic_cast<const PlainHandler*>(h) != nullptr; }

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  return std::make_shared<FormatHandler<TextWalker>>(std::move(out), std::move(options));
}

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  return std::make_shared<FormatHandler<JSONWalker>>(std::move(out), std::move(options));
}

std::shared_ptr<Handler> NewPlainHandler(HandlerOptions options) {
  return std::make_shared<PlainHandler>(std::move(options));
}

}  // namespace corvane::log
