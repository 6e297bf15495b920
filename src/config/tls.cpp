#include <fmt/format.h>

#include "config/config.hpp"
#include "config/internal.hpp"
#include "internal/util/format.hpp"

namespace corvane::config {

Result<uint16_t> TLSConfig::MinTLSVersion() const {
  // 0x0303 and 0x0304 are the protocol numbers of TLS 1.2 and 1.3; an empty setting means 1.2.
  if (MinVersion.empty() || MinVersion == "1.2") return uint16_t{0x0303};
  if (MinVersion == "1.3") return uint16_t{0x0304};
  return Failf("tls.min_version {} is not supported (valid: 1.2, 1.3)", util::Quote(MinVersion));
}

Result<void> TLSConfig::validate() const {
  if (CertFile.empty() != KeyFile.empty()) {
    return Failf("tls.cert_file and tls.key_file must be set together");
  }
  if (auto v = MinTLSVersion(); !v) return Fail(v.error());
  return checkNoNUL({{"tls.cert_file", CertFile}, {"tls.key_file", KeyFile}});
}

}  // namespace corvane::config
