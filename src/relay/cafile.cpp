#include "relay/cafile.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include <fmt/format.h>

#include "config/config.hpp"

namespace corvane::relay {

namespace {

// A CA bundle is a few hundred kilobytes; this is far above any real one.
constexpr std::size_t kMaxCAFileBytes = 64u << 20;

}  // namespace

Result<std::size_t> loadCAFile(const std::string& path) {
  auto data = config::ReadWholeFile(path, kMaxCAFileBytes);
  if (!data) return Fail(Error::Wrap("ca_file", data.error()));
  BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  if (bio == nullptr) return Fail(Error::New("ca_file: out of memory"));
  std::size_t certificates = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
        std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0) {
      const unsigned char* p = der;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        ++certificates;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  // The loop ends on "no start line" (or a broken block): nothing that concerns the caller.
  ERR_clear_error();
  if (certificates == 0) return Fail(Error::New(fmt::format("ca_file {} holds no PEM certificates", path)));
  return certificates;
}

}  // namespace corvane::relay
