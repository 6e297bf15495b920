// The relay request handler and the pure functions it is made of: the outbound method, the
// body type, the target URL per mode, the form, JSON and query building, the upstream label.
//
// The building functions take plain values and return plain values, so that every rule can be
// tested without a socket; the handler only sequences them.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/util.hpp"
#include "relay/errors.hpp"
#include "relay/http.hpp"
#include "relay/httpclient.hpp"
#include "relay/server.hpp"

namespace corvane::relay {

/// Query or form values: name -> values in received order; names iterate sorted, which is the
/// order the relay writes them in.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

/// Parses "a=1&b=2" URL-encoded pairs ("+" is a blank) into `out`, appending to names already
/// there. A pair with a bad escape or a ";" is skipped; empty pairs are ignored. Returns false
/// when any pair was skipped.
[[nodiscard]] bool parseQuery(std::string_view raw, FormValues& out);

/// Appends `s` escaped as a query component: letters, digits and "-_.~" stay, a blank becomes
/// "+", every other byte %XX with upper-case hex digits.
void appendQueryEscaped(std::string& out, std::string_view s);

/// "name=value" pairs joined by "&", names sorted, each name's values in order.
[[nodiscard]] std::string encodeQuery(const FormValues& values);

/// The outbound method: the configured one trimmed and upper-cased; GET when empty; the
/// incoming method upper-cased when it is INHERIT.
[[nodiscard]] std::string relayMethod(std::string_view configured, std::string_view incoming);

/// How the incoming body is treated, decided on the outbound method and the incoming type.
enum class BodyKind { kForm, kJSON, kOther };
[[nodiscard]] BodyKind bodyKind(std::string_view method, std::string_view inType) noexcept;

/// Takes the parameter `name` out of the query, the form and the JSON object (any may be null
/// but the query), returning its value and whether it was present. The query wins over the
/// form and the form over the JSON object; the parameter is removed from all three.
[[nodiscard]] std::pair<std::string, bool> takeTargetParam(std::string_view name, FormValues& query,
                                                           FormValues* form, util::json::Object* obj);

/// The allowed-host pattern that matches a URL, as the egress package decides it: (the pattern
/// as configured, true), or ("", false).
using HostMatcher = std::function<std::pair<std::string, bool>(const boost::urls::url_view&,
                                                               std::span<const std::string>)>;

/// A target that cannot be used: the status to answer (400, 403 or 500) and why.
struct TargetError {
  int status = 0;
  Error err;
};

/// The upstream URL of one request. In "parameter" mode `target` is the caller's parameter,
/// checked as an absolute http(s) URL without user information whose host `match` allows; the
/// fragment is dropped. Otherwise `target` is the substituted relay URL; in "passthrough" mode
/// the incoming path (decoded) is appended to its path and the result cleaned. The incoming
/// path is cleaned as a rooted path first, so ".." never climbs above the configured path.
/// The result is the URL's text, with the label of its upstream (`upstreamLabel`).
struct Target {
  std::string url;
  std::string upstream;
};
[[nodiscard]] std::expected<Target, TargetError> resolveTargetURL(const config::RelayConfig& relay,
                                                                  std::string_view target, bool found,
                                                                  std::string_view inPath, const HostMatcher& match);

/// The metrics and log label of the upstream: the matched allowed-host pattern in "parameter"
/// mode (so the label set is bounded by the configuration), else the URL's host[:port] in lower
/// case.
[[nodiscard]] std::string upstreamLabel(const config::RelayConfig& relay, const boost::urls::url_view& u,
                                        const HostMatcher& match);

/// Lexical clean of a slash-separated path: repeated slashes collapsed, "." and ".." resolved,
/// trailing slash removed ("/" stays); "." for a path that cleans to nothing.
[[nodiscard]] std::string cleanPath(std::string_view p);

/// `base` and `add` joined by one "/" and cleaned; empty when both are empty.
[[nodiscard]] std::string joinPath(std::string_view base, std::string_view add);

/// The values relay templates may name: ${ACCESSTOKEN}, ${FIXEDTOKEN} and ${IP}. Views, not
/// copies (a token can be kilobytes long): the texts must outlive every use.
struct TemplateVars {
  std::string_view accessToken;
  std::string_view fixedToken;
  std::string_view ip;
  /// When set, gives the IP in place of `ip` once a template names it: few configurations do,
  /// and working out the caller's address scans the forwarding headers.
  std::function<std::string_view()> lazyIP{};
  /// The value of `name`, or nothing for a name no relay template knows.
  std::optional<std::string_view> operator()(std::string_view name) const noexcept;
};

/// `tmpl` with its ${NAME} placeholders filled; a template without "${" is copied as it is.
[[nodiscard]] std::string substitute(std::string_view tmpl, const TemplateVars& vars);

/// The outbound form body: the body's values, then the incoming query's values appended per
/// name, then each configured parameter set to its single substituted value; encoded with
/// sorted names.
[[nodiscard]] std::string buildFormBody(FormValues form, const FormValues& query, const config::StringMap& params,
                                        const TemplateVars& vars);

/// The outbound JSON body: the body's object, each incoming query name set to its first value
/// as a string, each configured parameter set to its substituted value as a string; encoded
/// compactly with sorted members.
[[nodiscard]] std::string buildJSONBody(util::json::Object obj, const FormValues& query,
                                        const config::StringMap& params, const TemplateVars& vars);

/// The JSON object of an incoming body: the body when it decodes as an object, else empty.
[[nodiscard]] util::json::Object jsonObjectOf(std::string_view body);

/// Rewrites the target's own query for a request whose body is passed on as it is: each
/// incoming query name replaces the target's values of that name, each configured parameter
/// sets its single substituted value; written back with sorted names (no "?" when empty).
void rewriteTargetQuery(std::string& url, const FormValues& query, const config::StringMap& params,
                        const TemplateVars& vars);

/// What the relay needs of the token package. With a hook missing, a route that needs a token
/// from its source is answered 500 (it cannot be served).
struct TokenHooks {
  /// The access token text of a token source's answer.
  std::function<std::string(const token::Token&)> accessToken;
  /// The source's "timed out waiting for a valid token" error.
  std::optional<Error> waitTimeout;
  /// Whether a token error is permanent (retrying cannot help).
  std::function<bool(const Error&)> isPermanent;
};

/// What the relay needs of the egress package for "parameter" mode. Without a guarded client
/// that mode is refused with 500 before anything is sent: the caller chooses the target there,
/// and no request may leave without the guard on its connections.
struct EgressHooks {
  /// The allowed-host pattern a URL matches.
  HostMatcher matchHost;
  /// The guard's refusal error.
  std::optional<Error> destinationNotAllowed;
  /// The guarded client for the request's loop and the relay configuration.
  std::function<OutboundClient*(const Request&, const config::RelayConfig&)> guardedClient;
};

/// Everything the relay handler uses beyond the request. Shared by all requests; read-only.
struct RelayDeps {
  relay::Router* router = nullptr;
  /// The live configuration, read when routing fails.
  std::function<std::shared_ptr<const config::Config>()> live;
  TrackingSinks sinks;
  TokenHooks token;
  EgressHooks egress;
  /// The client for single and passthrough modes; null: the request's loop's client.
  OutboundClient* client = nullptr;
};

/// An error answer: status, code and caller message. `detail` says whether the cause is logged.
struct Failure {
  int status = 0;
  std::string_view code;
  std::string_view message;
  bool detail = true;
};

/// The token package's hooks: the token's text, its wait-timeout error and its IsPermanent.
[[nodiscard]] const TokenHooks& relayTokenHooks();

/// The answer to a failed token wait: 503 for a timed-out wait or a failure retrying may cure,
/// 500 for a permanent one.
[[nodiscard]] Failure tokenFailure(const Error& err, const TokenHooks& hooks) noexcept;

/// The answer to a failed upstream call (the caller still waiting, the body not too large):
/// 504 for a timeout, 403 for the egress guard's refusal, 502 for a refused redirect or any
/// other failure.
[[nodiscard]] Failure upstreamFailure(const Error& err, const std::optional<Error>& destinationNotAllowed) noexcept;

/// Answers a failed read of the incoming body: 413 when the body limiter tripped (with its
/// limit), 400 otherwise.
[[nodiscard]] boost::asio::awaitable<void> writeBodyReadError(ResponseWriter& w, requestInfo& info, const Error& err);

/// The access token of the route's source, waited for at most `token_wait_timeout` (30 s when
/// unset) and no longer than the caller stays.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const token::Token>>> routeToken(Request& r,
                                                                                             const Route& route);

/// The relay handler: tracks the request, routes it, checks the API key, obtains the token,
/// builds and sends the outbound request and streams the answer back, or answers a JSON error.
/// The dependencies are shared by every request, not copied into each: the caller keeps them
/// until the handler has finished.
[[nodiscard]] boost::asio::awaitable<void> serveRelay(const RelayDeps& deps, Request& r, ResponseWriter& w);

}  // namespace corvane::relay
