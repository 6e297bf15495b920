/*
 * Encodes metric families in two protocol-buffer forms: the binary wire format, built by small
 * helpers that append a tag and a payload to a string, and the text format, written through a
 * writer that tracks nesting depth. Both forms walk the same tree, from family to metric to labels
 * and value, so a field added to one needs its counterpart in the other. In the binary path a
 * nested message is finished in its own buffer first, because its length has to precede its bytes.
 */
#include "internal/prom/proto_format.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace corvane::prom {

namespace {

// Wire types of the protobuf encoding.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;

// Emits seven bits at a time, lowest group first, with the high bit set on every byte but the
// last. For 300 the loop writes 0xAC (44 | 0x80) and leaves 2, so the output is AC 02. Zero skips
// the loop and still yields one byte.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The field number sits above three wire-type bits: field 4, length-delimited, gives (4 << 3) | 2
// = 34, the single byte 0x22.
void putTag(std::string& out, std::uint32_t field, std::uint32_t wire) { putVarint(out, (field << 3) | wire); }

// A zero is written out, not omitted, so a counter's type number and an empty count appear
// explicitly.
void putVarintField(std::string& out, std::uint32_t field, std::uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

void putDoubleField(std::string& out, std::uint32_t field, double v) {
  putTag(out, field, kFixed64);
  auto bits = std::bit_cast<std::uint64_t>(v);
  // Shifting sends the lowest byte first whatever the host's byte order: 1.0 (0x3FF0000000000000)
  // goes out as six zero bytes, then F0 3F.
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
}

void putBytesField(std::string& out, std::uint32_t field, std::string_view bytes) {
  putTag(out, field, kLengthDelimited);
  putVarint(out, bytes.size());
  out += bytes;
}

// A nested message: `fill` writes its fields into a scratch buffer, which then goes out with its
// length. Messages here are small, so the copy costs less than computing sizes up front.
template <typename Fill>
void putMessageField(std::string& out, std::uint32_t field, Fill&& fill) {
  // Each nesting level has its own buffer, so an inner message is complete before the outer length
  // is taken.
  std::string body;
  fill(body);
  putBytesField(out, field, body);
}

// metrics.proto's MetricType values.
std::uint64_t typeNumber(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return 0;
    case MetricType::kGauge:
      return 1;
    case MetricType::kHistogram:
      return 4;
    case MetricType::kUntyped:
      break;
  }
  return 3;
}

// The sub-message's field number tells a reader the kind of metric, so it must agree with the
// family's type number. Histograms ignore m.value; the other kinds ignore the sample and bucket
// fields.
void putMetric(std::string& out, MetricType type, const Metric& m) {
  for (const LabelPair& l : m.labels) {
    putMessageField(out, 1, [&](std::string& b) {
      putBytesField(b, 1, l.name);
      putBytesField(b, 2, l.value);
    });
  }
  auto value = [&](std::string& b) { putDoubleField(b, 1, m.value); };
  switch (type) {
    case MetricType::kGauge:
      putMessageField(out, 2, value);
      break;
    case MetricType::kCounter:
      putMessageField(out, 3, value);
      break;
    case MetricType::kUntyped:
      putMessageField(out, 5, value);
      break;
    case MetricType::kHistogram:
      putMessageField(out, 7, [&](std::string& h) {
        putVarintField(h, 1, m.sample_count);
        putDoubleField(h, 2, m.sample_sum);
        // Counts are copied as they stand and nothing is summed here, so the buckets must already
        // hold running totals.
        for (const Bucket& bucket : m.buckets) {
          putMessageField(h, 3, [&](std::string& b) {
            putVarintField(b, 1, bucket.cumulative_count);
            putDoubleField(b, 2, bucket.upper_bound);
          });
        }
      });
      break;
  }
}

// The text format, written field by field: `open` and `close` bracket a nested message.
class TextWriter {
 public:
  TextWriter(bool compact, std::string& out) : compact_(compact), out_(out) {}

  void scalar(std::string_view name, std::string_view value) {
    field(name);
    out_ += value;
    end();
  }
  void string(std::string_view name, std::string_view value) {
    field(name);
    out_ += '"';
    for (const char ch : value) {
      // Where char is signed, a byte such as 0xC3 would be negative and its shifts below would
      // give wrong digits.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        default:
          if (c < 0x20 || c >= 0x7f) {
            // Octal, three digits: bytes outside printable ASCII, UTF-8 included, as protoc does.
            out_ += '\\';
            // 0xC3 gives the digits 3, 0, 3. The fixed width keeps a digit that follows in the
            // text from being read as part of the escape.
            out_ += static_cast<char>('0' + (c >> 6));
            out_ += static_cast<char>('0' + ((c >> 3) & 7));
            out_ += static_cast<char>('0' + (c & 7));
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
    end();
  }
  void number(std::string_view name, double v) {
    if (std::isnan(v)) return scalar(name, "nan");
    if (std::isinf(v)) return scalar(name, v > 0 ? "inf" : "-inf");
    char buf[32];
    // Without a precision this gives the shortest text that reads back as the same double, at most
    // 24 characters, so the buffer suffices. No terminator is written, hence the length taken from
    // res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    scalar(name, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  }
  void count(std::string_view name, std::uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    scalar(name, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  }
  void open(std::string_view name) {
    indent();
    out_ += name;
    out_ += compact_ ? ":<" : " {\n";
    ++depth_;
  }
  // Lowers the depth before indenting, so the closing brace lines up with the line that opened the
  // message. Each call must pair with an open: depth_ is unsigned and would wrap below zero.
  void close() {
    --depth_;
    indent();
    out_ += compact_ ? "> " : "}\n";
  }

 private:
  void field(std::string_view name) {
    indent();
    out_ += name;
    out_ += compact_ ? ":" : ": ";
  }
  void end() { out_ += compact_ ? ' ' : '\n'; }
  void indent() {
    if (!compact_) out_.append(2 * depth_, ' ');
  }

  bool compact_;
  std::string& out_;
  std::size_t depth_ = 0;
};

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "COUNTER";
    case MetricType::kGauge:
      return "GAUGE";
    case MetricType::kHistogram:
      return "HISTOGRAM";
    case MetricType::kUntyped:
      break;
  }
  return "UNTYPED";
}

void textMetric(TextWriter& w, MetricType type, const Metric& m) {
  for (const LabelPair& l : m.labels) {
    w.open("label");
    w.string("name", l.name);
    w.string("value", l.value);
    w.close();
  }
  switch (type) {
    case MetricType::kGauge:
      w.open("gauge");
      break;
    case MetricType::kCounter:
      w.open("counter");
      break;
    case MetricType::kUntyped:
      w.open("untyped");
      break;
    case MetricType::kHistogram:
      w.open("histogram");
      w.count("sample_count", m.sample_count);
      w.number("sample_sum", m.sample_sum);
      for (const Bucket& b : m.buckets) {
        w.open("bucket");
        w.count("cumulative_count", b.cumulative_count);
        w.number("upper_bound", b.upper_bound);
        w.close();
      }
      w.close();
      // The other kinds leave their message open for the shared value line below; a histogram has
      // already closed its own and must not reach it.
      return;
  }
  w.number("value", m.value);
  w.close();
}

}  // namespace

void WriteProtoText(std::span<const MetricFamily> families, bool compact, std::string& out) {
  for (const MetricFamily& f : families) {
    TextWriter w(compact, out);
    w.string("name", f.name);
    w.string("help", f.help);
    w.scalar("type", typeName(f.type));
    for (const Metric& m : f.metrics) {
      w.open("metric");
      textMetric(w, f.type, m);
      w.close();
    }
    // In compact form this is the only line feed of the family; in indented form it leaves a blank
    // line after it.
    out += '\n';
  }
}

void WriteProtoDelimited(std::span<const MetricFamily> families, std::string& out) {
  std::string family;
  for (const MetricFamily& f : families) {
    // The buffer is reused across families to keep its capacity, so it must be emptied or the
    // previous family would be sent again.
    family.clear();
    putBytesField(family, 1, f.name);
    putBytesField(family, 2, f.help);
    putVarintField(family, 3, typeNumber(f.type));
    for (const Metric& m : f.metrics) {
      putMessageField(family, 4, [&](std::string& b) { putMetric(b, f.type, m); });
    }
    putVarint(out, family.size());
    out += family;
  }
}

}  // namespace corvane::prom
