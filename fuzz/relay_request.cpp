// What the relay makes of a caller's path, query and body before anything goes upstream: the
// target URL in passthrough mode, the merged query, the form and JSON bodies. The promises
// checked are the ones a token's safety rests on: the upstream's scheme, host and port never
// change, the caller's path never climbs above the configured one, and what the relay encodes
// reads back as what it meant.
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "driver.hpp"
#include "internal/util/json.hpp"
#include "relay/handlers.hpp"

namespace corvane::fuzz {

void setUp() {}

namespace {

constexpr std::string_view kBase = "http://127.0.0.1:9/base";

std::string_view part(std::string_view& data) {
  const std::size_t nl = data.find('\n');
  const std::string_view p = data.substr(0, nl);
  data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
  return p;
}

void checkSameOrigin(std::string_view url) {
  check(url.starts_with(kBase), "the target left the configured upstream or path");
  const std::string_view rest = url.substr(kBase.size());
  check(rest.empty() || rest.front() == '/' || rest.front() == '?', "the path climbed out of the configured one");
  auto parsed = boost::urls::parse_uri(url);
  check(static_cast<bool>(parsed), "the target is not a URL");
  check(parsed->encoded_host() == "127.0.0.1" && parsed->port() == "9" && parsed->scheme() == "http",
        "the target's origin changed");
  const std::string path = parsed->path();
  check(path == "/base" || path.starts_with("/base/"), "the decoded path climbed out of the configured one");
  check(path.find("/../") == std::string::npos && !path.ends_with("/.."), "a .. segment survived");
}

}  // namespace

void fuzzOne(std::string_view data) {
  // Path, query and body, one per line; the rest of the input belongs to the body.
  const std::string_view path = part(data);
  const std::string_view rawQuery = part(data);
  const std::string_view body = data;

  config::RelayConfig rc;
  rc.Mode = "passthrough";
  rc.URL = std::string(kBase);
  auto target = relay::resolveTargetURL(rc, rc.URL, true, path, nullptr);
  if (target) {
    checkSameOrigin(target->url);
    check(target->upstream == "127.0.0.1:9", "upstream label");
  }

  relay::FormValues query;
  (void)relay::parseQuery(rawQuery, query);
  const std::string encoded = relay::encodeQuery(query);
  relay::FormValues again;
  check(relay::parseQuery(encoded, again) && again == query, "an encoded query reads back differently");

  if (target) {
    const config::StringMap params = {{"fixed", "v"}};
    std::string url = target->url;
    relay::rewriteTargetQuery(url, query, params, {});
    checkSameOrigin(url);
  }

  const relay::TemplateVars vars{"token", "fixed", "127.0.0.1"};
  relay::FormValues form;
  (void)relay::parseQuery(body, form);
  const std::string formBody = relay::buildFormBody(form, query, {{"p", "${IP}"}}, vars);
  relay::FormValues formBack;
  check(relay::parseQuery(formBody, formBack), "the form body does not parse");
  check(formBack.at("p") == std::vector<std::string>{"127.0.0.1"}, "the configured parameter was not set");

  const std::string json = relay::buildJSONBody(relay::jsonObjectOf(body), query, {{"p", "${ACCESSTOKEN}"}}, vars);
  Result<util::json::Value> back = util::json::Decode(json);
  check(back && back->is_object(), "the JSON body does not decode as an object");
  const auto* p = back->get_object().if_contains("p");
  check(p != nullptr && p->is_string() && p->get_string() == "token", "the configured member was not set");

  const std::string cleaned = relay::cleanPath(path);
  check(relay::cleanPath(cleaned) == cleaned, "cleaning a clean path changed it");
}

}  // namespace corvane::fuzz
