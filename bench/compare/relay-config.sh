# Sourced by the comparison scripts: writes the relay's configuration for the harness.
#   relay_config FILE TOKEN ACCESS(true|false) STRIP(JSON list) EXTRA(", \"Name\": \"value\"" or empty) LOGFILE
# Passthrough to the harness's upstream with its 900-character bearer token. The relay keeps up
# to 1,024 idle upstream connections, as the harness's nginx does ("keepalive 1024"); its
# defaults (100, 20 per host) would measure connection churn instead.
relay_config() {
  local file=$1 token=$2 access=$3 strip=$4 extra=$5 logfile=$6
  cat > "$file" <<JSON
{"port": 18090, "host": "127.0.0.1", "access_log": $access, "logfile": "$logfile",
 "server": {"upstream_max_idle_conns": 1024, "upstream_max_idle_conns_per_host": 1024},
 "relay": {"mode": "passthrough", "method": "INHERIT", "url": "http://127.0.0.1:18080", "fixedtoken": "$token",
           "headers": {"Authorization": "Bearer \${ACCESSTOKEN}"$extra}, "strip_headers": $strip}}
JSON
}
