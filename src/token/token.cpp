/*
 * Builds the settings snapshot, renders tokens as text with their secrets masked, and decides
 * which renewal errors are worth retrying. An error answer travels as an IdPError: ToError wraps
 * it in a typed Error, and IsPermanent later finds it in the chain and asks Permanent, which looks
 * at the OAuth code before the status. Errors without such an answer are compared with the shared
 * error values handed out here. loginWithRetry relies on that verdict to stop at once instead of
 * sleeping and trying again.
 */
#include "token/token.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/util/format.hpp"
#include "redact/redact.hpp"

namespace corvane::token {

std::string Token::String() const {
  // Doubled braces are fmt's escape for literal ones. Both secrets pass through MaskToken, and a
  // new secret field printed here must do the same.
  return fmt::format("{{AccessToken:{} RefreshToken:{} ExpiresAt:{}}}", redact::MaskToken(AccessToken),
                     redact::MaskToken(RefreshToken), util::RFC3339(ExpiresAt));
}

std::string String(const TokenPtr& tok) { return tok ? tok->String() : std::string("<nil>"); }

// Login and Refresh are copied into objects of their own, so the snapshot does not point at cfg's
// sections. An absent section leaves its pointer null, which readers must handle as
// loginRetryTiming does.
std::shared_ptr<const Settings> SettingsFrom(const config::Config& cfg) {
  // Mutable only while it is filled; the return type makes it const for every holder.
  auto s = std::make_shared<Settings>();
  if (cfg.Login) s->Login = std::make_shared<const config::LoginConfig>(*cfg.Login);
  if (cfg.Refresh) s->Refresh = std::make_shared<const config::RefreshConfig>(*cfg.Refresh);
  s->Token = cfg.Token;
  return s;
}

namespace {

// Stands in where metrics are not wanted, so that calling code needs no null check.
class NopObserver final : public Observer {
 public:
  void ObserveIdPRequest(std::string_view, std::chrono::nanoseconds) override {}
  void ObserveRenewal(std::string_view, const Error*) override {}
};

// The IANA registry's reason phrases; a code without one gets none.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// The OAuth 2.0 error codes (RFC 6749 section 5.2) that no retry can cure.
bool permanentCode(std::string_view code) {
  // The comparison is exact and case-sensitive. An empty or unlisted code yields false, which
  // leaves the decision to the status in Permanent.
  for (std::string_view c : {"invalid_request", "invalid_client", "invalid_grant", "unauthorized_client",
                             "unsupported_grant_type", "invalid_scope"}) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace

// The observer has no state, so one instance can serve every caller and thread.
std::shared_ptr<Observer> nopObserver() {
  static const std::shared_ptr<Observer> nop = std::make_shared<NopObserver>();
  return nop;
}

// Like the three functions below, this returns a function-local static: it is built on first use,
// thread-safely, and does not depend on the initialisation order of other source files.
const Error& ErrTokenWaitTimeout() {
  static const Error e = Error::New("timed out waiting for a valid token");
  return e;
}

const Error& ErrRefreshNotPossible() {
  static const Error e = Error::New("refresh not possible");
  return e;
}

const Error& ErrInvalidLoginConfig() {
  static const Error e = Error::New("invalid login configuration");
  return e;
}

const Error& ErrInvalidTokenExchange() {
  static const Error e = Error::New("invalid token exchange request");
  return e;
}

std::string IdPError::Message() const {
  // The phrase slot stays even when empty, so the status is always followed by one blank.
  std::string msg = fmt::format("token endpoint returned {} {}", Status, reasonPhrase(Status));
  // A Description without a Code is left out. Status 599 with Code "busy" and no Description gives
  // "token endpoint returned 599 : busy", as 599 has no phrase.
  if (!Code.empty()) {
    msg += ": ";
    msg += Code;
    if (!Description.empty()) msg += fmt::format(" ({})", Description);
  }
  return msg;
}

// The code outranks the status: a 500 carrying invalid_grant is permanent, while a 503 without a
// code is not. 408 and 429 are excluded from the 4xx range because waiting can clear them, yet a
// listed code makes even those permanent.
bool IdPError::Permanent() const {
  if (permanentCode(Code)) return true;
  return Status >= 400 && Status <= 499 && Status != 408 && Status != 429;
}

Error IdPError::ToError() const { return Error::Typed(Message(), *this); }

// An IdPError in the chain settles the answer alone, even if one of the two configuration errors
// is there too. Whatever matches neither, such as a transport timeout, counts as retryable.
bool IsPermanent(const Error& err) {
  if (const IdPError* idp = err.As<IdPError>()) return idp->Permanent();
  return err.Is(ErrInvalidLoginConfig()) || err.Is(ErrInvalidTokenExchange());
}

}  // namespace corvane::token
