#include "relay/handlers.hpp"

#include <boost/url/parse.hpp>

#include "internal/util/format.hpp"
#include "relay/headers.hpp"

namespace corvane::relay {
namespace {

namespace urls = boost::urls;

constexpr char upperHex[] = "0123456789ABCDEF";

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component; false on a "%" not followed by two hex digits.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool isUnreserved(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

char upperASCII(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

TargetError targetError(int status, std::string message) { return {status, Error::New(std::move(message))}; }

}  // namespace

bool parseQuery(std::string_view raw, FormValues& out) {
  bool ok = true;
  std::string key;
  std::string value;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!queryUnescape(k, key) || !queryUnescape(v, value)) {
      ok = false;
      continue;
    }
    auto it = out.find(key);
    if (it == out.end()) it = out.emplace(key, std::vector<std::string>{}).first;
    it->second.push_back(value);
  }
  return ok;
}

void appendQueryEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(upperHex[b >> 4]);
      out.push_back(upperHex[b & 0x0f]);
    }
  }
}

std::string encodeQuery(const FormValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      appendQueryEscaped(out, name);
      out.push_back('=');
      appendQueryEscaped(out, v);
    }
  }
  return out;
}

std::string relayMethod(std::string_view configured, std::string_view incoming) {
  std::string m(trimSpace(configured));
  for (char& c : m) c = upperASCII(c);
  if (m.empty()) return "GET";
  if (m == "INHERIT") {
    m.assign(incoming);
    for (char& c : m) c = upperASCII(c);
  }
  return m;
}

BodyKind bodyKind(std::string_view method, std::string_view inType) noexcept {
  if (method != "POST" && method != "PUT" && method != "PATCH") return BodyKind::kOther;
  if (inType.find("application/x-www-form-urlencoded") != std::string_view::npos) return BodyKind::kForm;
  if (inType.find("application/json") != std::string_view::npos) return BodyKind::kJSON;
  return BodyKind::kOther;
}

std::pair<std::string, bool> takeTargetParam(std::string_view name, FormValues& query, FormValues* form,
                                             util::json::Object* obj) {
  std::string value;
  bool found = false;
  if (auto it = query.find(name); it != query.end()) {
    if (!it->second.empty()) {
      value = std::move(it->second.front());
      found = true;
    }
    query.erase(it);
  }
  if (form != nullptr) {
    if (auto it = form->find(name); it != form->end()) {
      if (!found && !it->second.empty()) {
        value = std::move(it->second.front());
        found = true;
      }
      form->erase(it);
    }
  }
  if (obj == nullptr) return {std::move(value), found};
  const auto member = obj->find(name);
  if (member == obj->end()) return {std::move(value), found};
  if (!found) {
    const util::json::Value& v = member->value();
    value = v.is_string() ? std::string(v.get_string()) : std::string();
  }
  obj->erase(member);
  return {std::move(value), true};
}

std::expected<boost::urls::url, TargetError> resolveTargetURL(const config::RelayConfig& relay,
                                                              std::string_view target, bool found,
                                                              std::string_view inPath, const HostMatcher& match) {
  if (relay.Mode == "parameter") {
    const std::string_view trimmed = trimSpace(target);
    if (!found || trimmed.empty()) {
      return std::unexpected(targetError(400, fmt::format("missing required parameter {}", util::Quote(relay.URLParam))));
    }
    auto parsed = urls::parse_uri_reference(trimmed);
    if (!parsed) {
      return std::unexpected(targetError(400, fmt::format("parameter {} is not a valid URL", util::Quote(relay.URLParam))));
    }
    urls::url u(*parsed);
    const auto scheme = u.scheme_id();
    if ((scheme != urls::scheme::http && scheme != urls::scheme::https) || u.encoded_host_address().empty() ||
        u.has_userinfo()) {
      return std::unexpected(targetError(
          400, fmt::format("parameter {} must be an absolute http or https URL", util::Quote(relay.URLParam))));
    }
    if (!match || !match(u, relay.AllowedHosts).second) {
      return std::unexpected(targetError(
          403, fmt::format("host {} is not in relay.allowed_hosts", util::Quote(u.encoded_host_and_port()))));
    }
    u.normalize_scheme();
    u.remove_fragment();
    return u;
  }

  auto parsed = urls::parse_uri_reference(target);
  if (!parsed) {
    return std::unexpected(TargetError{500, Error::Wrap("invalid relay URL", Error::New(parsed.error().message()))});
  }
  urls::url u(*parsed);
  if (relay.Mode == "passthrough") {
    // Cleaning the incoming path as a rooted path keeps ".." inside the configured path.
    const std::string rooted = inPath.empty() ? std::string() : cleanPath(std::string("/").append(inPath));
    u.set_path(joinPath(u.path(), rooted));
  }
  return u;
}

std::string upstreamLabel(const config::RelayConfig& relay, const boost::urls::url_view& u,
                          const HostMatcher& match) {
  if (relay.Mode == "parameter") return match ? match(u, relay.AllowedHosts).first : std::string();
  return toLower(u.encoded_host_and_port());
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of `out` below which ".." may not remove anything (a leading run of ".." segments
  // in a relative path stays).
  std::size_t dotdotFloor = out.size();
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > dotdotFloor) {
        // Remove the last segment and the slash before it.
        std::size_t cut = out.size() - 1;
        while (cut > dotdotFloor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdotFloor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view base, std::string_view add) {
  if (base.empty() && add.empty()) return std::string();
  if (base.empty()) return cleanPath(add);
  if (add.empty()) return cleanPath(base);
  std::string joined;
  joined.reserve(base.size() + 1 + add.size());
  joined.append(base).push_back('/');
  joined.append(add);
  return cleanPath(joined);
}

std::string substitute(std::string_view tmpl, const util::Values& vars) {
  if (tmpl.find("${") == std::string_view::npos) return std::string(tmpl);
  return util::Substitute(tmpl, vars);
}

std::string buildFormBody(FormValues form, const FormValues& query, const config::StringMap& params,
                          const util::Values& vars) {
  for (const auto& [name, values] : query) {
    auto& dst = form[name];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  for (const auto& [name, tmpl] : params) {
    auto& dst = form[name];
    dst.clear();
    dst.push_back(substitute(tmpl, vars));
  }
  return encodeQuery(form);
}

std::string buildJSONBody(util::json::Object obj, const FormValues& query, const config::StringMap& params,
                          const util::Values& vars) {
  for (const auto& [name, values] : query) {
    if (!values.empty()) obj[name] = values.front();
  }
  for (const auto& [name, tmpl] : params) obj[name] = substitute(tmpl, vars);
  return util::json::Encode(util::json::Value(std::move(obj)));
}

util::json::Object jsonObjectOf(std::string_view body) {
  if (body.empty()) return {};
  auto v = util::json::Decode(body);
  if (!v || !v->is_object()) return {};
  return std::move(v->get_object());
}

void rewriteTargetQuery(boost::urls::url& u, const FormValues& query, const config::StringMap& params,
                        const util::Values& vars) {
  FormValues q;
  (void)parseQuery(u.encoded_query(), q);  // the target's malformed pairs are dropped
  for (const auto& [name, values] : query) q[name] = values;
  for (const auto& [name, tmpl] : params) q[name] = {substitute(tmpl, vars)};
  const std::string encoded = encodeQuery(q);
  if (!encoded.empty()) {
    u.set_encoded_query(encoded);
  } else if (!u.encoded_query().empty()) {
    u.remove_query();
  }
}

}  // namespace corvane::relay
