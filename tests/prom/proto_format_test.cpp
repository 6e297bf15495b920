// The protocol-buffer exposition, read back by protoc against Prometheus's own schema
// (metrics.proto from the Debian package golang-github-prometheus-client-model-dev), so the
// field numbers and wire types are checked by something other than the code that wrote them.
#include "internal/prom/proto_format.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/prom/scrape.hpp"

namespace corvane::prom {
namespace {

namespace fs = std::filesystem;

const fs::path kSchemaRoot = "/usr/share/gocode/src/github.com/prometheus/client_model";
constexpr const char* kSchema = "io/prometheus/client/metrics.proto";

bool haveProtoc() {
  return std::system("command -v protoc > /dev/null 2>&1") == 0 && fs::exists(kSchemaRoot / kSchema);
}

// Splits a delimited stream into its messages; fails the test on a stream that does not end
// exactly after its last message.
std::vector<std::string> splitDelimited(std::string_view in) {
  std::vector<std::string> out;
  while (!in.empty()) {
    std::uint64_t len = 0;
    int shift = 0;
    std::size_t i = 0;
    for (;; ++i) {
      if (i >= in.size() || shift > 63) {
        ADD_FAILURE() << "a truncated length prefix";
        return out;
      }
      const auto b = static_cast<unsigned char>(in[i]);
      len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    in.remove_prefix(i + 1);
    if (len > in.size()) {
      ADD_FAILURE() << "a message longer than the stream";
      return out;
    }
    out.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  return out;
}

// protoc run on one MetricFamily: "decode" turns the wire format into protoc's text rendering,
// "encode" the text format into the wire format.
std::string protoc(const char* mode, const std::string& input) {
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "protoc-" + std::to_string(getpid());
  const fs::path in = dir / (stem + ".in");
  const fs::path out = dir / (stem + ".out");
  const fs::path err = dir / (stem + ".err");
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd = fmt::format("protoc -I'{}' --{}=io.prometheus.client.MetricFamily {} < '{}' > '{}' 2> '{}'",
                                      kSchemaRoot.string(), mode, kSchema, in.string(), out.string(), err.string());
  const int rc = std::system(cmd.c_str());
  std::stringstream output;
  output << std::ifstream(out, std::ios::binary).rdbuf();
  std::stringstream errors;
  errors << std::ifstream(err).rdbuf();
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << errors.str() << "\n" << input;
  return output.str();
}

std::string decode(const std::string& message) { return protoc("decode", message); }

// Families of every kind, with the values and texts that are easy to get wrong.
std::vector<MetricFamily> everyKind() {
  return {
      {.name = "app_requests_total",
       .help = "Requests with \"quotes\"\nand a newline.",
       .type = MetricType::kCounter,
       .metrics = {{.labels = {{"code", "200"}, {"upstream_host", "api.example"}}, .value = 1234567},
                   {.labels = {{"code", "401"}, {"upstream_host", ""}}, .value = 0}}},
      {.name = "app_temperature",
       .help = "",
       .type = MetricType::kGauge,
       .metrics = {{.value = -0.00001}, {.labels = {{"q", "inf"}}, .value = std::numeric_limits<double>::infinity()}}},
      {.name = "app_latency_seconds",
       .help = "Latency.",
       .type = MetricType::kHistogram,
       .metrics = {{.labels = {{"route", "/x"}},
                    .buckets = {{0.005, 1}, {0.5, 2}, {10, 2}},
                    .sample_count = 3,
                    .sample_sum = 60.201}}},
      {.name = "app_legacy", .help = "Untyped.", .type = MetricType::kUntyped, .metrics = {{.value = 3}}},
      // A big count needs every byte of a varint; an empty family is still a family.
      {.name = "app_huge",
       .help = "H.",
       .type = MetricType::kHistogram,
       .metrics = {{.buckets = {}, .sample_count = std::numeric_limits<std::uint64_t>::max(), .sample_sum = 0}}},
      {.name = "app_empty", .help = "E.", .type = MetricType::kGauge, .metrics = {}},
  };
}

TEST(ProtoFormatTest, ProtocReadsEveryKindOfFamilyBackAgainstPrometheusSchema) {
  if (!haveProtoc()) GTEST_SKIP() << "protoc or Prometheus's metrics.proto is missing (see scripts/install-deps.sh)";
  const std::vector<MetricFamily> families = everyKind();
  std::string stream;
  WriteProtoDelimited(families, stream);
  const std::vector<std::string> messages = splitDelimited(stream);
  ASSERT_EQ(messages.size(), families.size());

  const char* want[] = {
      R"(name: "app_requests_total"
help: "Requests with \"quotes\"\nand a newline."
type: COUNTER
metric {
  label {
    name: "code"
    value: "200"
  }
  label {
    name: "upstream_host"
    value: "api.example"
  }
  counter {
    value: 1234567
  }
}
metric {
  label {
    name: "code"
    value: "401"
  }
  label {
    name: "upstream_host"
    value: ""
  }
  counter {
    value: 0
  }
}
)",
      R"(name: "app_temperature"
help: ""
type: GAUGE
metric {
  gauge {
    value: -1e-05
  }
}
metric {
  label {
    name: "q"
    value: "inf"
  }
  gauge {
    value: inf
  }
}
)",
      R"(name: "app_latency_seconds"
help: "Latency."
type: HISTOGRAM
metric {
  label {
    name: "route"
    value: "/x"
  }
  histogram {
    sample_count: 3
    sample_sum: 60.201
    bucket {
      cumulative_count: 1
      upper_bound: 0.005
    }
    bucket {
      cumulative_count: 2
      upper_bound: 0.5
    }
    bucket {
      cumulative_count: 2
      upper_bound: 10
    }
  }
}
)",
      R"(name: "app_legacy"
help: "Untyped."
type: UNTYPED
metric {
  untyped {
    value: 3
  }
}
)",
      R"(name: "app_huge"
help: "H."
type: HISTOGRAM
metric {
  histogram {
    sample_count: 18446744073709551615
    sample_sum: 0
  }
}
)",
      R"(name: "app_empty"
help: "E."
type: GAUGE
)",
  };
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(decode(messages[i]), want[i]) << families[i].name;
}

TEST(ProtoFormatTest, TextEncodingsReadBackAsTheSameMessages) {
  if (!haveProtoc()) GTEST_SKIP() << "protoc or Prometheus's metrics.proto is missing (see scripts/install-deps.sh)";
  std::vector<MetricFamily> families = everyKind();
  families.push_back({.name = "app_texts",
                      .help = "Back\\slash, tab\t, CR\r, \x01 and UTF-8 \xF0\x9F\x90\xA6.",
                      .type = MetricType::kGauge,
                      .metrics = {{.labels = {{"v", "a\"b\\c\nd\x7F\xFF"}}, .value = std::nan("")}}});
  std::string wire;
  WriteProtoDelimited(families, wire);
  const std::vector<std::string> messages = splitDelimited(wire);
  ASSERT_EQ(messages.size(), families.size());
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "multi-line");
    std::string text;
    WriteProtoText(families, compact, text);
    // A family a line when compact, else families apart by an empty line; both end in a line feed.
    const std::string_view separator = compact ? "\n" : "\n\n";
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find(separator, at);
      ASSERT_NE(end, std::string::npos) << text.substr(at);
      parts.push_back(text.substr(at, end - at));
      at = end + separator.size();
    }
    ASSERT_EQ(parts.size(), families.size()) << text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (families[i].name == "app_texts") {
        // NaN has many bit patterns; protoc writes its own, so compare the rest of the message.
        EXPECT_NE(parts[i].find(compact ? "value:nan" : "value: nan"), std::string::npos) << parts[i];
        EXPECT_EQ(decode(protoc("encode", parts[i])), decode(messages[i]));
        continue;
      }
      EXPECT_EQ(protoc("encode", parts[i]), messages[i]) << parts[i];
    }
  }
  std::string compact;
  WriteProtoText(std::span(families).subspan(3, 1), true, compact);
  EXPECT_EQ(compact, "name:\"app_legacy\" help:\"Untyped.\" type:UNTYPED metric:<untyped:<value:3 > > \n");
}

TEST(NegotiateFormatTest, FollowsTheScrapersAcceptHeader) {
  struct Case {
    const char* accept;
    ExpositionFormat want;
  };
  using enum ExpositionFormat;
  const Case cases[] = {
      {"", kText},
      {"*/*", kText},
      // What Prometheus 2.42 sends by default, and with native histograms on.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.8,"
       "application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.2,*/*;q=0.1",
       kProtoDelimited},
      {"Application/Vnd.Google.Protobuf ; Proto=io.prometheus.client.MetricFamily ; Encoding=\"delimited\"",
       kProtoDelimited},
      // Quality decides, then the order given.
      {"text/plain;version=0.0.4;q=0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.9",
       kProtoDelimited},
      {"text/plain,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0", kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=x", kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", kProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text;q=0.9,"
       "text/plain;q=0.5",
       kProtoCompact},
      // Not a protocol-buffer stream this package writes: the next acceptable range, else text.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json", kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", kText},
      {"application/vnd.google.protobuf;encoding=delimited", kText},
      {"text/plain;version=1.0.0,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.1",
       kProtoDelimited},
      {",,;;=,", kText},
  };
  for (const Case& c : cases) EXPECT_EQ(NegotiateFormat(c.accept), c.want) << "Accept: " << c.accept;
}

}  // namespace
}  // namespace corvane::prom
