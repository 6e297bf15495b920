#include "internal/prom/proto_format.hpp"

#include <bit>
#include <cstdint>

namespace corvane::prom {

namespace {

// Wire types of the protobuf encoding.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putTag(std::string& out, std::uint32_t field, std::uint32_t wire) { putVarint(out, (field << 3) | wire); }

void putVarintField(std::string& out, std::uint32_t field, std::uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

void putDoubleField(std::string& out, std::uint32_t field, double v) {
  putTag(out, field, kFixed64);
  auto bits = std::bit_cast<std::uint64_t>(v);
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

}  // namespace

void WriteProtoDelimited(std::span<const MetricFamily> families, std::string& out) {
  std::string family;
  for (const MetricFamily& f : families) {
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
