// Header rules of the relay: canonical names, hop-by-hop removal, which caller headers reach
// the upstream, and the constant-time API key comparison.
//
// All functions work only on their arguments; a header map belongs to one request.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "config/config.hpp"
#include "relay/httpclient.hpp"

namespace corvane::relay {

/// Hop-by-hop headers, canonical: they describe one connection and never cross the relay.
inline constexpr std::array<std::string_view, 9> hopByHopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
    "Te",         "Trailer",    "Transfer-Encoding",  "Upgrade"};

/// Caller credentials that are forwarded only when the forward list names them.
inline constexpr std::array<std::string_view, 2> credentialHeaders = {"Authorization", "Cookie"};

namespace detail {
[[nodiscard]] bool equalFoldSameSize(const char* a, const char* b, std::size_t n) noexcept;
}  // namespace detail

/// ASCII case-insensitive equality; bytes above 0x7f compare exactly. The length check is
/// inline: most comparisons on the hot path are of names of other lengths.
[[nodiscard]] inline bool equalFold(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && detail::equalFoldSameSize(a.data(), b.data(), a.size());
}

/// True when `name` is a non-empty RFC 9110 token, the only names that are canonicalised.
[[nodiscard]] bool validHeaderName(std::string_view name) noexcept;

/// True when `value` may be sent as a field value: no CR, LF or NUL, which would end the field
/// or the head early.
[[nodiscard]] bool validFieldValue(std::string_view value) noexcept;

/// Rewrites a header name in place into its canonical form: the first letter and every letter
/// after a "-" in upper case, the other letters in lower case ("x-request-id" ->
/// "X-Request-Id"). A name that is not a valid token (a blank, a colon, a control byte) is left
/// exactly as it is, so that odd names never collide with real ones. Returns whether the name
/// is a token, which the same pass finds out.
bool canonicalizeHeaderKey(std::string& name) noexcept;

/// What canonicalizeHeaderKey would find: not a token (left alone), canonical already, or a
/// token in some other letter case.
enum class HeaderKeyForm { kNotToken, kCanonical, kOtherCase };
[[nodiscard]] HeaderKeyForm headerKeyForm(std::string_view name) noexcept;

/// Puts the letters of a token into canonical case (headerKeyForm said kOtherCase).
void recaseHeaderKey(std::string& name) noexcept;

/// The canonical form of `name` (see canonicalizeHeaderKey).
[[nodiscard]] std::string canonicalHeaderKey(std::string_view name);

/// True when some key of the configured header map equals `name` ignoring case.
[[nodiscard]] bool hasHeader(const config::StringMap& m, std::string_view name) noexcept;

/// True when some entry, trimmed of surrounding white space, equals `name` ignoring case.
[[nodiscard]] bool containsFold(std::span<const std::string> list, std::string_view name) noexcept;

/// Compares the presented API key with the configured one through their SHA-256 digests, so
/// that the time taken depends neither on where the keys differ nor on their lengths.
[[nodiscard]] bool apiKeyMatches(std::string_view got, std::string_view want) noexcept;

/// True for the names of hopByHopHeaders, in any letter case.
[[nodiscard]] bool isHopByHop(std::string_view name) noexcept;

/// Removes the hop-by-hop headers, and every header the "Connection" header names, in place.
void removeHopByHop(Headers& h);

/// Sets `name` to the single `value`, replacing every value it had (names compared ignoring
/// case); the name is stored canonical.
void setHeader(Headers& h, std::string_view name, std::string value);

/// Appends the caller's headers that may reach the upstream to `out`: without hop-by-hop
/// headers (and those "Connection" names), "X-API-Key", "Host", "Content-Length" and the
/// names of StripHeaders; then only the names of ForwardHeaders when that list is set, else
/// everything left but "Authorization" and "Cookie". A name `out` already holds a non-empty
/// first value for (a configured header) is neither overwritten nor extended. Names are
/// written canonical.
void pushIncomingHeaders(Headers& out, const boost::beast::http::fields& in, const config::RelayConfig& relay);

/// `s` without leading and trailing blanks and horizontal tabs (HTTP's optional white space)
/// nor other ASCII white space.
[[nodiscard]] std::string_view trimSpace(std::string_view s) noexcept;

}  // namespace corvane::relay
