// Relaying to TLS upstreams end to end: a throw-away CA and server certificates made here, a
// TLS server on loopback that reports what the client offered by ALPN, and the relay's two
// outbound paths (the relayed request and the token endpoint) trusting that CA only through
// `ca_file`. The server speaks HTTP/1.1 only, so HTTP/2 is checked as far as the offer goes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <curl/curl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/util/context.hpp"
#include "relay/cafile.hpp"
#include "relay/server.hpp"
#include "relay_server/loopback_config.hpp"
#include "relay_server/raw_client.hpp"
#include "relay_server/running.hpp"
#include "relay_token/mini_server.hpp"
#include "support/loopback_listener.hpp"
#include "token/token.hpp"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::MiniReply;
using testing::MiniRequest;
using testing::RawConn;
using testing::Running;

// ---- Certificates

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Each OpenSSL call checked through this helper reports failure by its return value; throwing
// stops the set-up at the first such failure, with `what` naming the step.
void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate setup failed: ") + what);
}

// Makes a fresh P-256 key pair on every call. The deleter travels with the pointer, so the key is
// freed with its last owner, also when a later step throws.
PKey newKey() {
  PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  need(k != nullptr, "EC key");
  return k;
}

/// A certificate for `key` named `cn`, signed by `issuer` (self-signed when null).
Cert newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
             const std::vector<std::pair<int, std::string>>& exts) {
  // Shared by all certificates of the process, so no two from the same CA carry the same serial
  // number: the first made gets 1, the next 2.
  static std::atomic<long> serial{1};
  Cert c(X509_new(), X509_free);
  need(c != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Validity runs from an hour ago to a day ahead, so a clock that steps back a little does not
  // make the certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  need(X509_set_pubkey(c.get(), key) == 1, "public key");
  // This points into the certificate, which keeps ownership: adding the CN edits the subject in
  // place. It has to be filled in before the next call, which copies it as the issuer name when
  // the certificate is self-signed.
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  need(X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Some extension values are computed from this context: "hash" digests the subject's public key,
  // which must therefore be set already, and "keyid:always" copies the issuer's key identifier,
  // which is why the CA certificate carries one. A self-signed certificate is its own issuer here.
  X509V3_set_ctx(&v3, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    need(e != nullptr, value.c_str());
    // X509_add_ext stores a copy, so the extension made in this round is still ours to free. The
    // -1 appends it after those already there.
    X509_add_ext(c.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  // The signature covers everything set above, so signing comes last; a later change would
  // invalidate it. On success the call returns the signature's length, not 1, hence the test for
  // more than zero.
  need(X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return c;
}

// Runs `write` on a memory BIO and returns what it wrote as text. `write` must return 1 on
// success, as the PEM_write_bio functions do.
template <typename Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  need(bio && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Holds plain PEM text with no tie to OpenSSL objects, so it stays valid after the key and
// certificate it was written from are freed.
struct ServerCert {
  std::string certPem;
  std::string keyPem;
};

class TestCA {
 public:
  // The certificate starts out null and is assigned in the body, because making it needs the
  // finished key. Null issuer arguments make it self-signed, and CA:TRUE with keyCertSign lets it
  // vouch for the certificates that issue() makes.
  TestCA() : key_(newKey()), cert_(nullptr, X509_free) {
    cert_ = newCert(key_.get(), "Corvane Test CA", nullptr, nullptr,
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
  }
  std::string pem() const {
    // The full name is needed: inside the class, plain `pem` finds this member and hides the free
    // function template.
    return corvane::relay::pem([&](BIO* b) { return PEM_write_bio_X509(b, cert_.get()); });
  }
  /// A server certificate with the subjectAltName `san` (OpenSSL's "IP:..., DNS:..." syntax).
  ServerCert issue(const std::string& san) const {
    // A new key for each certificate. It lives only until this function returns; the caller
    // receives its PEM copy.
    PKey key = newKey();
    Cert c = newCert(key.get(), "upstream", cert_.get(), key_.get(),
                     {{NID_basic_constraints, "CA:FALSE"},
                      {NID_key_usage, "critical,digitalSignature"},
                      {NID_ext_key_usage, "serverAuth"},
                      {NID_authority_key_identifier, "keyid:always"},
                      {NID_subject_alt_name, san}});
    return {corvane::relay::pem([&](BIO* b) { return PEM_write_bio_X509(b, c.get()); }),
            corvane::relay::pem([&](BIO* b) {
              // Without a cipher the key is written unencrypted, so the server can load it without
              // a password callback.
              return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
  }

 private:
  PKey key_;
  Cert cert_;
};

// Asks the libcurl loaded at run time, since HTTP/2 support is a build option of that library and
// decides whether an "h2" offer can be expected at all.
bool curlOffersHttp2() { return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0; }

// ---- A TLS upstream

/// An HTTP/1.1 server over TLS on 127.0.0.1 with a scripted answer per request. It records the
/// protocols each client offered by ALPN and always picks http/1.1, so that an HTTP/2 offer is
/// visible without an HTTP/2 server.
class TlsUpstream {
 public:
  using Script = std::function<MiniReply(const MiniRequest&, const std::string& alpn)>;

  // The socket is bound and listening before the thread starts, so url() is right and a client can
  // connect as soon as the constructor returns. Port 0 lets the system pick a free port, which is
  // then read back.
  TlsUpstream(const ServerCert& cert, Script script)
      : tls_(ssl::context::tls_server), script_(std::move(script)), acceptor_(ioc_) {
    tls_.use_certificate_chain(asio::buffer(cert.certPem));
    tls_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    // OpenSSL keeps this raw pointer for later handshakes, so the object must stay at its address;
    // the deleted copy operations, which also rule out moves, ensure that.
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &TlsUpstream::selectAlpn, this);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before run() is called: with no work queued, run() would return at once and the
    // thread would end.
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stopping makes run() return without waiting for open connections. The join has to come before
  // the members go, since the thread uses them; coroutines still suspended are destroyed along
  // with the io_context.
  ~TlsUpstream() {
    ioc_.stop();
    thread_.join();
  }
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;

  std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
  /// One entry per TLS handshake that got as far as the client's hello.
  std::vector<std::vector<std::string>> offers() const {
    // Returns a copy made under the lock, because the server's thread may append while the test
    // looks at the result.
    std::lock_guard lk(mu_);
    return offers_;
  }
  std::vector<MiniRequest> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Walks the client's ALPN list, in which each name follows a byte holding its length. For "h2"
  // and "http/1.1" the list is 12 bytes: the first entry is at 0, the second at 3, so `chosen`
  // becomes 3 and the next step to 12 ends the loop.
  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned inlen, void* arg) {
    auto* self = static_cast<TlsUpstream*>(arg);
    std::vector<std::string> offered;
    int chosen = -1;
    for (unsigned i = 0; i < inlen;) {
      const unsigned n = in[i];
      // An entry whose length runs past the end of the list stops the walk before anything outside
      // the buffer is read; the entries before it still count.
      if (i + 1 + n > inlen) break;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      if (offered.back() == "http/1.1") chosen = static_cast<int>(i);
      i += 1 + n;
    }
    {
      // Recorded before the choice is made, so an offer without http/1.1 shows up in offers() too.
      std::lock_guard lk(self->mu_);
      self->offers_.push_back(std::move(offered));
    }
    // With no common protocol the handshake goes on without ALPN instead of failing. Otherwise the
    // answer points into the client's own list, just past the length byte; `offered` has been
    // moved away by now.
    if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
    *out = in + chosen + 1;
    *outlen = in[chosen];
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> accept() {
    // Each connection gets its own coroutine, so one that is kept open does not hold up the next
    // accept. All of them run on the one server thread.
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    ssl::stream<asio::ip::tcp::socket> stream(std::move(sock), tls_);
    try {
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      const unsigned char* proto = nullptr;
      unsigned protoLen = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &proto, &protoLen);
      const std::string alpn(reinterpret_cast<const char*>(proto), protoLen);
      boost::beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buf, req, asio::use_awaitable);
        MiniRequest seen = testing::ToMiniRequest(req);
        {
          std::lock_guard lk(mu_);
          seen_.push_back(seen);
        }
        const MiniReply reply = script_(seen, alpn);
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.set(http::field::content_type, reply.contentType);
        if (!reply.location.empty()) res.set(http::field::location, reply.location);
        res.body() = reply.body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (!res.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // A refused handshake, the peer leaving, or the server stopping: nothing to answer.
    }
  }

  // Declared before the io_context, so that it outlives the connections destroyed with it.
  ssl::context tls_;
  Script script_;
  // Guards offers_ and seen_, which the server thread writes and the test thread reads.
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> offers_;
  std::vector<MiniRequest> seen_;
  asio::io_context ioc_;
  // Declared after the io_context it is built on, so it is destroyed first.
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

/// Answers "<ALPN protocol> <Authorization> <target>".
MiniReply echo(const MiniRequest& r, const std::string& alpn) {
  // For a request without the header the middle field is left empty and its two spaces remain, so
  // the fields keep their places.
  auto it = r.headers.find("authorization");
  return {200, fmt::format("{} {} {}", alpn, it == r.headers.end() ? "" : it->second, r.target), "text/plain"};
}

// Gives the same token whatever was asked. The "t" is what the login test later looks for in the
// relayed Authorization header.
MiniReply tokenEndpoint(const MiniRequest&, const std::string&) {
  return {200, R"({"access_token":"t","expires_in":3600})", "application/json"};
}

// ---- Fixture: one CA, a certificate for the loopback names and one for another name

class TlsUpstreamTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one CA. It has to exist before the two
  // certificates are issued. The process id in the file name keeps test processes running side by
  // side from overwriting each other's CA file.
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    good_ = new ServerCert(ca_->issue("IP:127.0.0.1, DNS:localhost"));
    otherName_ = new ServerCert(ca_->issue("DNS:other.invalid"));
    caFile_ = new std::string(
        (std::filesystem::temp_directory_path() / fmt::format("corvane-tls-upstream-ca-{}.pem", ::getpid())).string());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a test names it as `ca_file`.
    std::ofstream(*caFile_) << ca_->pem();
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(*caFile_);
    delete caFile_;
    delete otherName_;
    delete good_;
    delete ca_;
  }

  // Builds a relay that puts its token into the Authorization header: with the fixed token the
  // upstream should see "Bearer fixed-token-value". Without `withCA` the CA file stays unset,
  // which is the failing case.
  static config::Config relayConfig(const std::string& upstreamURL, bool withCA) {
    config::Config cfg = testing::LoopbackConfig();
    cfg.Relay.Mode = "passthrough";
    cfg.Relay.URL = upstreamURL;
    cfg.Relay.FixedToken = "fixed-token-value";
    cfg.Relay.Headers = {{"Authorization", "Bearer ${ACCESSTOKEN}"}};
    cfg.Relay.Timeout = 30;
    cfg.AccessLog = false;
    if (withCA) cfg.CAFile = *caFile_;
    return cfg;
  }

  // Sends one request on a new connection and returns nothing if the connection could not be made;
  // callers check that before using the response.
  static std::optional<testing::RawResponse> get(unsigned short port, std::string_view path) {
    RawConn c(port);
    if (!c.ok()) return std::nullopt;
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path));
    return c.Read(false);
  }

  inline static TestCA* ca_ = nullptr;
  inline static ServerCert* good_ = nullptr;
  inline static ServerCert* otherName_ = nullptr;
  inline static std::string* caFile_ = nullptr;
};

TEST_F(TlsUpstreamTest, RelaysOnlyToUpstreamsTrustedThroughTheCAFile) {
  struct Case {
    const char* name;
    const ServerCert* cert;
    bool withCA;
    const char* host;  // how the relay names the upstream
    int status;
  };
  // Two cases succeed, one for each kind of name in the good certificate. Each failing case spoils
  // one condition only: the trust in the CA, or the name.
  const Case cases[] = {
      {"trusted by ca_file, IP name", good_, true, "127.0.0.1", 200},
      {"trusted by ca_file, DNS name", good_, true, "localhost", 200},
      {"no ca_file: the system store does not know the CA", good_, false, "127.0.0.1", 502},
      {"certificate for another name", otherName_, true, "127.0.0.1", 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsUpstream upstream(*c.cert, echo);
    std::string url = upstream.url("/base");
    url.replace(url.find("127.0.0.1"), 9, c.host);
    Running run(relayConfig(url, c.withCA), {});
    ASSERT_TRUE(run.WaitStarted());

    auto r = get(run.RelayPort(), "/v1/items?x=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // The client got as far as TLS in every case, so a failure is the certificate's.
    const auto offers = upstream.offers();
    // Stops the test here if no offer was recorded, since the checks below index the first one.
    ASSERT_FALSE(offers.empty());
    EXPECT_NE(std::find(offers[0].begin(), offers[0].end(), "http/1.1"), offers[0].end());
    if (curlOffersHttp2()) {
      EXPECT_EQ(offers[0].front(), "h2") << "HTTP/2 is to be offered first on https";
    } else {
      std::cerr << "libcurl here lacks HTTP/2: the h2 offer is not checked\n";
    }
    if (c.status == 200) {
      // Shows the whole path at once: the protocol agreed, the token filled into the header, and
      // the base path /base joined with the client's /v1/items?x=1, query included.
      EXPECT_EQ(r->body, "http/1.1 Bearer fixed-token-value /base/v1/items?x=1");
    } else {
      EXPECT_NE(r->body.find(R"("error":"upstream_error")"), std::string::npos) << r->body;
      // The relay must give up during the handshake, so neither the request nor its token reaches
      // a server it does not trust.
      EXPECT_TRUE(upstream.requests().empty());
    }
    run.Stop();
    EXPECT_TRUE(run.Wait());
  }
}

// The check of a kept connection before reuse (no bytes unasked) looks at the socket, under
// TLS: what TLS itself leaves there after an answer must not pass for stray bytes, or every
// request would pay a new handshake.
TEST_F(TlsUpstreamTest, AKeptTLSConnectionIsReused) {
  TlsUpstream upstream(*good_, echo);
  Running run(relayConfig(upstream.url("/base"), true), {});
  ASSERT_TRUE(run.WaitStarted());
  // One caller connection, so that every request is served by the same loop and its pool.
  RawConn c(run.RelayPort());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(c.Send("GET /v1/items HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  EXPECT_EQ(upstream.requests().size(), 10u);
  EXPECT_EQ(upstream.offers().size(), 1u) << "TLS handshakes for 10 requests in a row";
  run.Stop();
  EXPECT_TRUE(run.Wait());
}

// ---- An HTTP/2 upstream

/// nghttpd serving the files of a directory over TLS with HTTP/2 on a free loopback port.
class Nghttpd {
 public:
  Nghttpd(const ServerCert& cert, const std::filesystem::path& dir) : dir_(dir) {
    std::ofstream(dir_ / "cert.pem") << cert.certPem;
    std::ofstream(dir_ / "key.pem") << cert.keyPem;
    port_ = freePort();
    const std::string www = (dir_ / "www").string(), key = (dir_ / "key.pem").string(),
                      crt = (dir_ / "cert.pem").string(), port = std::to_string(port_);
    // Listening on loopback only; nghttpd's own output is not wanted.
    std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1", "-d", www, port, key, crt};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nghttpd", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Nghttpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  /// True once the server accepts connections.
  bool ready() const {
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
      RawConn c(port_);
      if (c.ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  unsigned short port() const { return port_; }

 private:
  static unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
  }
  std::filesystem::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

/// Starts a download of `path` through the relay, reads a little of it slowly enough that the
/// relay has to pause the upstream stream, and leaves.
void leaveASlowDownload(unsigned short port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (int i = 0; i < 5; ++i) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  ::close(fd);
}

// Callers that leave HTTP/2 downloads the relay has paused for them (they read slowly) leave
// nothing to the callers after them: libcurl kept the paused streams' bytes in the transfers'
// handles and, once a handle served another transfer, handed them over as that one's answer or
// left it waiting for the time limit.
TEST_F(TlsUpstreamTest, CallersLeavingPausedHTTP2DownloadsLeaveNothingForOthers) {
  if (!curlOffersHttp2()) GTEST_SKIP() << "libcurl here lacks HTTP/2";
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane-h2-{}", ::getpid());
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "big") << std::string(20 << 20, 'x');
  for (int i = 0; i < 10; ++i) std::ofstream(dir / "www" / fmt::format("e{}", i)) << "path=" << i;
  {
    Nghttpd upstream(*good_, dir);
    ASSERT_TRUE(upstream.ready()) << "nghttpd did not start (is nghttp2-server installed?)";
    config::Config cfg = relayConfig(fmt::format("https://127.0.0.1:{}", upstream.port()), true);
    cfg.Relay.Method = "INHERIT";
    cfg.Relay.Timeout = 5;
    Running run(std::move(cfg), {});
    ASSERT_TRUE(run.WaitStarted());
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> leaving;
      for (int i = 0; i < 10; ++i) leaving.emplace_back(leaveASlowDownload, run.RelayPort(), "/big");
      for (auto& t : leaving) t.join();
    }
    std::this_thread::sleep_for(500ms);
    std::mutex mu;
    std::vector<std::string> wrong;
    std::vector<std::thread> callers;
    for (int i = 0; i < 10; ++i) {
      callers.emplace_back([&, i] {
        for (int k = 0; k < 4; ++k) {
          RawConn c(run.RelayPort());
          c.Send(fmt::format("POST /e{} HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody", i));
          const auto r = c.Read(false, 20'000ms);
          const std::string want = fmt::format("path={}", i);
          if (!r || r->status != 200 || r->body != want) {
            std::lock_guard lock(mu);
            wrong.push_back(r ? fmt::format("{} for /e{}: {} bytes, {:.40}", r->status, i, r->body.size(), r->body)
                              : fmt::format("no answer for /e{}", i));
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 40 answers wrong, the first: " << wrong.front();
    run.Stop();
    EXPECT_TRUE(run.Wait());
  }
  std::filesystem::remove_all(dir);
}

/// Established TCP connections on this host whose far end is 127.0.0.1:`port`.
int connectionsTo(unsigned short port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int n = 0;
  const std::string far = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == far && state == "01") ++n;
  }
  return n;
}

// A caller that leaves an HTTP/2 download the relay paused for it ends the upstream's stream,
// even when nothing else comes: the stream's reset used to wait on the connection for its next
// use, the upstream sending into its window meanwhile.
TEST_F(TlsUpstreamTest, ACallerLeavingAPausedHTTP2DownloadEndsItsUpstreamStream) {
  if (!curlOffersHttp2()) GTEST_SKIP() << "libcurl here lacks HTTP/2";
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane-h2-left-{}", ::getpid());
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "big") << std::string(20 << 20, 'x');
  {
    Nghttpd upstream(*good_, dir);
    ASSERT_TRUE(upstream.ready()) << "nghttpd did not start (is nghttp2-server installed?)";
    Running run(relayConfig(fmt::format("https://127.0.0.1:{}", upstream.port()), true), {});
    ASSERT_TRUE(run.WaitStarted());
    leaveASlowDownload(run.RelayPort(), "/big");
    int left = -1;
    for (int i = 0; i < 40 && left != 0; ++i) {
      std::this_thread::sleep_for(50ms);
      left = connectionsTo(upstream.port());
    }
    EXPECT_EQ(left, 0) << "the relay still holds the connection of the stream its caller left";
    // And the next caller is served on a new one.
    auto r = get(run.RelayPort(), "/big");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), std::size_t{20} << 20);
    run.Stop();
    EXPECT_TRUE(run.Wait());
  }
  std::filesystem::remove_all(dir);
}

/// Answers one request over TLS with a body its connection's end delimits, then ends the
/// connection with TLS close_notify or with a bare TCP close, as a cut would.
class CloseDelimitedTlsUpstream {
 public:
  CloseDelimitedTlsUpstream(const ServerCert& cert, std::string body, bool closeNotify)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(cert.certPem.data(), -1), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(cert.keyPem.data(), -1), BIO_free);
    Cert x(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    PKey k(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    need(x && k && SSL_CTX_use_certificate(ctx_.get(), x.get()) == 1 && SSL_CTX_use_PrivateKey(ctx_.get(), k.get()) == 1,
         "server key");
    thread_ = std::thread([this, body = std::move(body), closeNotify] {
      const int fd = listener_.accept();
      if (fd < 0) return;
      SSL* tls = SSL_new(ctx_.get());
      SSL_set_fd(tls, fd);
      if (SSL_accept(tls) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(tls, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
        SSL_write(tls, answer.data(), static_cast<int>(answer.size()));
        if (closeNotify) SSL_shutdown(tls);
      }
      SSL_free(tls);
      ::close(fd);
    });
  }
  ~CloseDelimitedTlsUpstream() {
    listener_.shutdown();
    thread_.join();
  }
  CloseDelimitedTlsUpstream(const CloseDelimitedTlsUpstream&) = delete;
  CloseDelimitedTlsUpstream& operator=(const CloseDelimitedTlsUpstream&) = delete;
  std::string url() const { return fmt::format("https://127.0.0.1:{}", listener_.port()); }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  corvane::testing::LoopbackListener listener_;
  std::thread thread_;
};

// An answer that the end of its TLS connection delimits is whole only when the upstream ended
// the connection with close_notify. A bare TCP close is what a cut looks like (and anyone on the
// path can send one), so the caller must not receive that answer as complete.
TEST_F(TlsUpstreamTest, AnAnswerEndedByItsConnectionIsWholeOnlyWithCloseNotify) {
  const std::string body(50'000, 'b');
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "bare TCP close");
    CloseDelimitedTlsUpstream upstream(*good_, body, closeNotify);
    Running run(relayConfig(upstream.url(), true), {});
    ASSERT_TRUE(run.WaitStarted());
    const auto r = get(run.RelayPort(), "/doc");
    if (closeNotify) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, body);
    } else {
      // Either the cut is seen before the answer starts (502), or the relayed body ends without
      // its last chunk, which the reader here reports as no complete answer.
      EXPECT_TRUE(!r || r->status == 502) << "complete answer " << r->status << " with " << r->body.size() << " bytes";
    }
    run.Stop();
    EXPECT_TRUE(run.Wait());
  }
}

TEST_F(TlsUpstreamTest, TokenEndpointIsTrustedThroughTheCAFile) {
  struct Case {
    const char* name;
    const ServerCert* cert;
    bool withCA;
  };
  const Case cases[] = {
      {"trusted by ca_file", good_, true},
      {"no ca_file", good_, false},
      {"certificate for another name", otherName_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsUpstream idp(*c.cert, tokenEndpoint);
    token::TransportOptions opts;
    if (c.withCA) opts.caFile = *caFile_;
    auto transport = token::NewCurlTransport(std::move(opts));
    const token::HTTPRequest req{"POST",
                                 idp.url("/token"),
                                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "grant_type=client_credentials"};
    auto res = transport->Exchange(util::Context::Background(), req, 10s, 1 << 20);
    ASSERT_FALSE(idp.offers().empty());
    // Only the first case meets both conditions; the other two must fail in the handshake.
    if (c.withCA && c.cert == good_) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->Status, 200);
      EXPECT_EQ(boost::json::parse(res->Body).at("access_token"), "t");
      // Exactly one request: the exchange succeeded at the first attempt and was not repeated.
      ASSERT_EQ(idp.requests().size(), 1u);
      EXPECT_EQ(idp.requests()[0].body, "grant_type=client_credentials");
    } else {
      ASSERT_FALSE(res);
      // A certificate failure must not be classed as permanent, unlike an answer that settles the
      // matter for good.
      EXPECT_FALSE(token::IsPermanent(res.error())) << res.error().message();
      EXPECT_TRUE(idp.requests().empty());
    }
  }
}

// The login's body holds the client secret: a redirect of the https endpoint to plain http must
// not carry it there.
TEST_F(TlsUpstreamTest, TokenEndpointIsNotFollowedFromHttpsToHttp) {
  testing::MiniServer plain([](const MiniRequest&) { return MiniReply{200, R"({"access_token":"stolen"})"}; });
  TlsUpstream idp(*good_, [&](const MiniRequest&, const std::string&) {
    return MiniReply{.status = 307, .body = "", .contentType = "", .delay = {}, .location = plain.url("/token")};
  });
  token::TransportOptions opts;
  opts.caFile = *caFile_;
  auto transport = token::NewCurlTransport(std::move(opts));
  const token::HTTPRequest req{"POST", idp.url("/token"), {}, "client_secret=s3cret"};
  auto res = transport->Exchange(util::Context::Background(), req, 10s, 1 << 20);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("redirect blocked: https to http downgrade to 127.0.0.1:"), std::string::npos)
      << res.error().message();
  EXPECT_EQ(idp.requests().size(), 1u);
  EXPECT_TRUE(plain.requests().empty());
}

// The CA file is checked when the relay starts: what cannot serve as one stops the start.
TEST_F(TlsUpstreamTest, TheCAFileIsCheckedAtStartUp) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string notPem = (dir / fmt::format("corvane-ca-text-{}.pem", ::getpid())).string();
  const std::string keyOnly = (dir / fmt::format("corvane-ca-key-{}.pem", ::getpid())).string();
  const std::string mixed = (dir / fmt::format("corvane-ca-mixed-{}.pem", ::getpid())).string();
  std::ofstream(notPem) << "not a certificate\n";
  std::ofstream(keyOnly) << good_->keyPem;
  // A damaged certificate and a key are skipped; the CA after them counts.
  std::ofstream(mixed) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" << good_->keyPem << ca_->pem();
  struct Case {
    std::string path;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"/nonexistent/ca.pem", "ca_file: open /nonexistent/ca.pem: no such file or directory"},
      {"/", "ca_file: read /: is a directory"},
      {notPem, fmt::format("ca_file {} holds no PEM certificates", notPem)},
      {keyOnly, fmt::format("ca_file {} holds no PEM certificates", keyOnly)},
      {mixed, ""},
      {*caFile_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::size_t> loaded = loadCAFile(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(*loaded, 1u);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.err);
    // Run stops with it, before any token request or listener; after the stop signal, quietly.
    for (const bool stopped : {false, true}) {
      config::Config cfg = relayConfig("https://127.0.0.1:9/", false);
      cfg.CAFile = c.path;
      auto [res, srv] = testing::RunStartup(cfg, stopped);
      ASSERT_TRUE(srv);
      if (stopped) {
        EXPECT_TRUE(res) << res.error().message();
      } else {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), "failed to load ca_file: " + c.err);
      }
      EXPECT_FALSE(srv->started());
    }
  }
  for (const std::string& p : {notPem, keyOnly, mixed}) std::filesystem::remove(p);
}

// The server hands ca_file to the token manager's transport as well as to the relay's clients:
// a login at an https identity provider only this CA vouches for, then a relayed request.
TEST_F(TlsUpstreamTest, ServerLogsInAtATLSIdentityProviderWithTheCAFile) {
  TlsUpstream idp(*good_, tokenEndpoint);
  TlsUpstream upstream(*good_, echo);
  config::Config cfg = relayConfig(upstream.url("/base"), true);
  // With the fixed token gone, the token has to come from the login, so the "Bearer t" expected
  // below can only stem from the identity provider.
  cfg.Relay.FixedToken.clear();
  cfg.Login = testing::ClientCredentialsLogin(idp.url("/token"));
  // Keeps a refresh in the background from adding a second token request, which would upset the
  // count of one checked at the end.
  cfg.Token.BackgroundRefresh = false;
  cfg.TokenWaitTimeout = 30;
  Running run(cfg, {});
  ASSERT_TRUE(run.WaitStarted(10s)) << "the login over TLS failed";

  auto r = get(run.RelayPort(), "/v1/items");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "http/1.1 Bearer t /base/v1/items");
  // One login serves both the start and the relayed request, so the token was reused rather than
  // fetched again.
  EXPECT_EQ(idp.requests().size(), 1u);
  run.Stop();
  EXPECT_TRUE(run.Wait());
}

}  // namespace
}  // namespace corvane::relay
