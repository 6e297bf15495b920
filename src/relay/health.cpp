#include "relay/health.hpp"

#include <cmath>

#include <boost/beast/http/field.hpp>

#include "internal/util/json.hpp"
#include "relay/metrics.hpp"
#include "relay/server.hpp"

namespace corvane::relay {

namespace http = boost::beast::http;
using boost::asio::awaitable;

// The order of the tests decides: a missing expiry gives "none" even after a failed renewal, and a
// failed renewal hides "valid" and "expired", leaving the sign of the seconds to tell them apart.
tokenStatus tokenStatusOf(const std::optional<HeldToken>& held, std::chrono::system_clock::time_point now) {
  if (!held) return tokenStatus{"fixed", std::nullopt};
  if (!held->ExpiresAt) return tokenStatus{"none", std::nullopt};
  const double left = std::chrono::duration<double>(*held->ExpiresAt - now).count();
  // Rounding down keeps the sign right: 0.5 s past the expiry gives -1 and "expired", where a
  // plain cast would give 0 and "valid".
  const auto seconds = static_cast<std::int64_t>(std::floor(left));
  if (held->LastError) return tokenStatus{"renewal_failed", seconds};
  return tokenStatus{seconds < 0 ? "expired" : "valid", seconds};
}

std::string encodeReadiness(const readinessBody& body) {
  // Written by hand: the members keep their field order, which a sorting encoder would not.
  std::string out = "{\"status\":";
  util::json::AppendString(out, body.Status);
  if (body.Token) {
    out.append(",\"token\":{\"state\":");
    util::json::AppendString(out, body.Token->State);
    if (body.Token->ExpiresInSeconds) {
      out.append(",\"expires_in_seconds\":");
      out.append(std::to_string(*body.Token->ExpiresInSeconds));
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

awaitable<void> writeHealth(ResponseWriter& w, int code, std::string_view json) {
  w.Header().set(http::field::content_type, "application/json");
  w.Header().set(http::field::cache_control, "no-store");
  w.WriteHeader(code);
  std::string body(json);
  body.push_back('\n');
  (void)co_await w.Write(body);
}

awaitable<void> Server::livenessHandler(Request&, ResponseWriter& w) {
  co_await writeHealth(w, 200, R"({"status":"ok"})");
}

relay::tokenStatus Server::tokenStatus() const {
  std::optional<HeldToken> held;
  if (token_status_) held = token_status_();
  return tokenStatusOf(held, std::chrono::system_clock::now());
}

awaitable<void> Server::readinessHandler(Request&, ResponseWriter& w) {
  readinessBody body;
  body.Token = tokenStatus();
  int code = 503;
  if (draining()) {
    body.Status = "draining";
  } else if (!started()) {
    body.Status = "starting";
  } else {
    body.Status = "ready";
    code = 200;
  }
  // The encoded text is a temporary that lives until this co_await ends, so the view writeHealth
  // takes stays valid.
  co_await writeHealth(w, code, encodeReadiness(body));
}

awaitable<void> Server::metricsHandler(Request& r, ResponseWriter& w) {
  auto first = [&r](http::field f) {
    auto it = r.Header().find(f);
    return it == r.Header().end() ? std::string_view{} : std::string_view(it->value());
  };
  const prom::ScrapeResponse resp = metrics_->scrape(first(http::field::accept), first(http::field::accept_encoding));
  w.Header().set(http::field::content_type, resp.content_type);
  if (!resp.content_encoding.empty()) w.Header().set(http::field::content_encoding, resp.content_encoding);
  w.WriteHeader(resp.status);
  (void)co_await w.Write(resp.body);
}

Result<void> Server::registerOperationalEndpoints(ServeMux& mux, const config::Config& cfg) {
  if (cfg.Health.IsEnabled()) {
    if (auto r = mux.Handle(cfg.Health.LivenessPath, &Server::livenessHandler); !r) return r;
    // The lambda holds a bare `this`, so the server must outlive the mux's use of it.
    auto ready = [this](Request& r, ResponseWriter& w) { return readinessHandler(r, w); };
    if (auto r = mux.Handle(cfg.Health.ReadinessPath, ready); !r) return r;
  }
  if (cfg.Metrics.IsEnabled()) {
    auto scrape = [this](Request& r, ResponseWriter& w) { return metricsHandler(r, w); };
    if (auto r = mux.Handle(cfg.Metrics.Path, scrape); !r) return r;
  }
  // Extra routes come last: Handle refuses one that repeats a path mounted above, and what was
  // registered before stays in the mux.
  if (opts_.AdminRoutes) return opts_.AdminRoutes(mux);
  return {};
}

}  // namespace corvane::relay
