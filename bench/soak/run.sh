#!/usr/bin/env bash
# A long run of the relay as a service sees it: tokens that live two minutes from an identity
# provider that goes down on a schedule, mixed traffic through it, and misbehaving callers beside
# that. Every 30 s it samples the relay's memory, descriptors and threads; at the end it prints
# how the traffic was answered and how the samples moved after the warm-up.
#   bench/soak/run.sh [build-dir]                 (default: build-release, else build)
#   DURATION=1800 CONNS=16 bench/soak/run.sh build-release
# Loopback only: upstream nginx 127.0.0.1:18180, identity provider :18181, relay :18190.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-}
if [[ -z $build ]]; then
  build=$root/build-release
  [[ -x $build/src/cmd/corvane/corvane ]] || build=$root/build
fi
bin="$build/src/cmd/corvane/corvane"
[[ -x "$bin" ]] || { echo "no corvane binary under $build" >&2; exit 1; }
duration=${DURATION:-1800}
conns=${CONNS:-16}
for p in 18180 18181 18190; do
  if ss -Hltn "sport = :$p" | grep -q .; then echo "port $p is in use; stop whatever holds it first" >&2; exit 1; fi
done

work=/tmp/corvane-soak
rm -rf "$work" && mkdir -p "$work"
head -c 65536 /dev/zero | tr '\0' 'b' > "$work/big.bin"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

cat > "$work/relay.json" <<JSON
{"port": 18190, "host": "127.0.0.1", "access_log": false, "logfile": "$work/relay.log",
 "login": {"grant_type": "client_credentials", "url": "http://127.0.0.1:18181/token",
           "client_id": "soak-client", "client_secret": "soak-secret", "client_auth": "basic",
           "retry_interval": 2, "retry_max_interval": 10},
 "token": {"refresh_at": 0.5},
 "relay": {"mode": "passthrough", "url": "http://127.0.0.1:18180", "timeout": 10,
           "headers": {"Authorization": "Bearer \${ACCESSTOKEN}"}}}
JSON

wait_port() {
  for _ in $(seq 100); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  exit 1
}

nginx -p "$work/" -e "$work/nginx-error.log" -c "$here/upstream.conf" > /dev/null 2>&1 &
pids+=($!)
TOKEN_LIFETIME=${TOKEN_LIFETIME:-120} OUTAGE_EVERY=${OUTAGE_EVERY:-200} OUTAGE_FOR=${OUTAGE_FOR:-25} \
  python3 "$here/idp.py" > "$work/idp.log" &
pids+=($!)
wait_port 18180
wait_port 18181
"$bin" --config "$work/relay.json" > "$work/relay.out" 2>&1 &
relay=$!
pids+=($relay)
wait_port 18190

sample() {
  local rss fds threads upstream
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$relay/status")
  fds=$(find "/proc/$relay/fd" -mindepth 1 -maxdepth 1 | wc -l)
  threads=$(awk '/^Threads/ {print $2}' "/proc/$relay/status")
  upstream=$(ss -Htn state established "dport = :18180" | wc -l)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(date +%H:%M:%S)" "$rss" "$fds" "$threads" "$upstream" \
    "$(grep -c issued "$work/idp.log" || true)"
}

echo "relay $(git -C "$root" rev-parse --short HEAD) from $build; ${duration} s, $conns connections"
printf 'time\trss_kb\tfds\tthreads\tupstream_conns\ttokens_issued\n' | tee "$work/samples.tsv"
sample | tee -a "$work/samples.tsv"
wrk -t2 -c"$conns" -d"${duration}s" --timeout 15s -s "$here/mixed.lua" http://127.0.0.1:18190 > "$work/wrk.out" 2>&1 &
load=$!
RELAY_PORT=18190 python3 "$here/chaos.py" > "$work/chaos.out" 2>&1 &
chaos=$!
pids+=($load $chaos)
end=$((SECONDS + duration))
while (( SECONDS < end )); do
  sleep $(( end - SECONDS < 30 ? (end - SECONDS > 0 ? end - SECONDS : 1) : 30 ))
  sample | tee -a "$work/samples.tsv"
done
wait "$load" || true
kill "$chaos" && wait "$chaos" || true
sleep 2
echo "after the load:"
sample | tee -a "$work/samples.tsv"

grep RESULT "$work/wrk.out" || cat "$work/wrk.out"
{ grep -c "unexpected status" "$work/wrk.out" || true; } | sed 's/^/unexpected statuses: /'
cat "$work/chaos.out"
echo "identity provider: $(grep -c issued "$work/idp.log" || true) tokens issued, $(grep -c outage "$work/idp.log" || true) outage answers"
echo "relay log lines by level: $(grep -oE 'level=[A-Z]+' "$work/relay.log" | sort | uniq -c | tr "\n" " " || true)"
curl -s "http://127.0.0.1:18190/metrics" | grep -E '^corvane_' | grep -vE '_bucket|_sum\{|_count\{' | head -60 || true
# Memory and descriptors after the warm-up (the third sample) against the end.
awk -F'\t' 'NR == 4 {r0 = $2; f0 = $3} END {printf "rss %d -> %d kB, fds %d -> %d\n", r0, $2, f0, $3}' "$work/samples.tsv"
