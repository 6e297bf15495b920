// The protocol-buffer exposition format: each family as one io.prometheus.client.MetricFamily
// message (Prometheus's metrics.proto), preceded by its length as a varint ("delimited"). The
// messages are few and fixed, so they are encoded here directly rather than through generated
// code and a protobuf runtime.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/prom/collector.hpp"

namespace corvane::prom {

inline constexpr std::string_view kProtoDelimitedContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

inline constexpr std::string_view kProtoTextContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
inline constexpr std::string_view kProtoCompactContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";

/// Appends `families` to `out` as length-delimited MetricFamily messages, in the order given.
/// Histograms carry their finite buckets only; the +Inf bucket is the sample count, as the
/// format defines it.
void WriteProtoDelimited(std::span<const MetricFamily> families, std::string& out);

/// The same messages in the protocol-buffer text format, each family followed by a line feed:
/// a field a line, nested messages indented, or with `compact` a family a line.
void WriteProtoText(std::span<const MetricFamily> families, bool compact, std::string& out);

}  // namespace corvane::prom
