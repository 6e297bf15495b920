// The protocol-buffer exposition, read back by protoc against Prometheus's own schema
// (metrics.proto from the Debian package golang-github-prometheus-client-model-dev), so the
// field numbers and wire types are checked by something other than the code that wrote them.
#include "internal/prom/proto_format.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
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

// protoc's text rendering of one MetricFamily message.
std::string decode(const std::string& message) {
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "proto-decode-" + std::to_string(getpid());
  const fs::path in = dir / (stem + ".bin");
  const fs::path out = dir / (stem + ".txt");
  std::ofstream(in, std::ios::binary) << message;
  const std::string cmd = "protoc -I'" + kSchemaRoot.string() + "' --decode=io.prometheus.client.MetricFamily " +
                          kSchema + " < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  fs::remove(in);
  fs::remove(out);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text.str();
  return text.str();
}

TEST(ProtoFormatTest, ProtocReadsEveryKindOfFamilyBackAgainstPrometheusSchema) {
  if (!haveProtoc()) GTEST_SKIP() << "protoc or Prometheus's metrics.proto is missing (see scripts/install-deps.sh)";
  const std::vector<MetricFamily> families = {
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
      // Not a protocol-buffer stream this package writes: the next acceptable range, else text.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", kText},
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
