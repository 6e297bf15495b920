#include "internal/prom/scrape.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/prom/metrics.hpp"
#include "internal/prom/proto_format.hpp"
#include "internal/prom/text_format.hpp"

namespace corvane::prom {
namespace {

// Inflates a gzip member with zlib; fails the test on anything but one complete member.
std::string gunzip(const std::string& in) {
  // Zeroed so that the allocator fields are null, which makes zlib use its own allocation
  // functions.
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper, not a zlib
  // one. The checks are non-fatal because a fatal one cannot be used in a function that returns a
  // value.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Each round hands over up to 4096 bytes. Input that ends too early makes inflate return
  // Z_BUF_ERROR once it can make no progress, so the loop ends there too.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  // Bytes left over would mean that something follows the first member.
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  return out;
}

// Names match as whole tokens in either case, and a low quality such as 0.1 still accepts even
// beside a preferred identity. An explicit gzip;q=0 wins over "*", a quality that is not a number
// refuses, and an unrelated parameter is ignored.
TEST(AcceptsGzipTest, ReadsCodingsAndQualities) {
  struct Case {
    const char* header;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=1.0, br", true},
      {" identity ; q=0.5 ,gzip ; q=0.1", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=abc", false},
      {"gzipper", false},
      {"deflate, br", false},
      {"identity", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip;level=1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.want) << "Accept-Encoding: " << c.header;
}

TEST(GzipTest, RoundTripsThroughZlib) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "metric_" + std::to_string(i) + " " + std::to_string(i * 7) + "\n";
  // The length is given for the third input because it starts with a NUL, where a plain C string
  // would end. The large input needs many rounds of the buffer in gunzip.
  for (const std::string& in : {std::string(), std::string("x"), std::string("\0\xFF\n", 3), large}) {
    auto z = Gzip(in);
    ASSERT_TRUE(z.has_value()) << z.error().message();
    ASSERT_GE(z->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1F);
    // The cast matters where char is signed: 0x8B would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8B);
    EXPECT_EQ(gunzip(*z), in);
  }
}

TEST(ScrapeTest, AnswersTextCompressedWhenTheScraperAcceptsGzip) {
  Registry r;
  auto c = CounterVec::New({.name = "hits_total", .help = "Hits."}, {"path"});
  c->WithLabelValues({"/a"}).Inc();
  ASSERT_TRUE(r.Register(c).has_value());
  const std::string plain =
      "# HELP hits_total Hits.\n"
      "# TYPE hits_total counter\n"
      "hits_total{path=\"/a\"} 1\n";

  ScrapeResponse text = Scrape(r, "", "");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(text.content_encoding, "");
  EXPECT_EQ(text.body, plain);

  ScrapeResponse zipped = Scrape(r, "", "gzip, deflate");
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.content_type, kTextContentType);
  EXPECT_EQ(zipped.content_encoding, "gzip");
  EXPECT_EQ(gunzip(zipped.body), plain);
}

TEST(ScrapeTest, AnswersProtocolBuffersWhenAskedCompressedAlike) {
  Registry r;
  auto c = CounterVec::New({.name = "hits_total", .help = "Hits."}, {"path"});
  c->WithLabelValues({"/a"}).Inc();
  ASSERT_TRUE(r.Register(c).has_value());
  auto families = r.Gather();
  ASSERT_TRUE(families.has_value());
  std::string stream;
  WriteProtoDelimited(*families, stream);
  const char* accept = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

  ScrapeResponse plain = Scrape(r, accept, "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, kProtoDelimitedContentType);
  EXPECT_EQ(plain.content_encoding, "");
  EXPECT_EQ(plain.body, stream);

  ScrapeResponse zipped = Scrape(r, accept, "gzip");
  EXPECT_EQ(zipped.content_type, kProtoDelimitedContentType);
  EXPECT_EQ(zipped.content_encoding, "gzip");
  EXPECT_EQ(gunzip(zipped.body), stream);
}

TEST(ScrapeTest, GatherFailureAnswers500WithTheErrorText) {
  // Declares "a" and yields "b": gathering must refuse it.
  class Liar final : public Collector {
   public:
    Result<std::vector<std::string>> Describe() const override { return std::vector<std::string>{"a"}; }
    void Collect(std::vector<MetricFamily>& out) const override {
      out.push_back(MetricFamily{.name = "b", .help = "B.", .type = MetricType::kGauge, .metrics = {Metric{}}});
    }
  };
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<Liar>()).has_value());
  ScrapeResponse got = Scrape(r, "", "gzip");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(got.content_encoding, "");
  EXPECT_EQ(got.body, "collector yielded metric family \"b\" that it did not declare\n");
}

}  // namespace
}  // namespace corvane::prom
