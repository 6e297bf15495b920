#!/usr/bin/env bash
# Where the processor time of one relayed request goes: user and system microseconds per request
# of the proxy and of the upstream nginx behind it, for nginx as the proxy, the relay, and the
# relay without the request ID upstream. Same set-up as the harness (upstream and proxy on CPU 1,
# wrk on CPU 0, the harness's configurations and token), small GETs, rounds interleaved.
#   bench/compare/cpu.sh [build-dir]        (default: build)
#   CONNS="64 1000" ROUNDS=3 SECONDS_PER_RUN=5 bench/compare/cpu.sh build-release
# Requests per second are printed too, but the point is the split: a proxy whose request makes
# the upstream work harder shows it in the upstream's columns, not in its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
harness=${BENCH_HARNESS:-$root/../shared/bench}
bin="$build/src/cmd/corvane/corvane"
[[ -x "$bin" ]] || { echo "no corvane binary under $build" >&2; exit 1; }
[[ -f "$harness/upstream-nginx.conf" ]] || { echo "no harness at $harness" >&2; exit 1; }
# shellcheck source=relay-config.sh
source "$here/relay-config.sh"
conns=${CONNS:-"1 64 1000"}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_RUN:-5}

for p in 18080 18081 18090; do
  if ss -Hltn "sport = :$p" | grep -q .; then echo "port $p is in use; stop whatever holds it first" >&2; exit 1; fi
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT
# The harness's nginx configurations name these directories.
mkdir -p /tmp/perf-anchor/www /tmp/perf-anchor/upstream /tmp/perf-anchor/proxy
head -c 16384 /dev/zero | tr '\0' 'x' > /tmp/perf-anchor/www/16k.bin
token=$(tr -d '\n' < "$harness/token.txt")
relay_config "$work/default.json" "$token" false '[]' '' "$work/relay.log"
relay_config "$work/no-id.json" "$token" false '["X-Request-ID"]' '' "$work/relay.log"

wait_port() {
  for _ in $(seq 100); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  exit 1
}
# The worker of an nginx master started in the background: the process that does the work.
worker_of() {
  for _ in $(seq 50); do
    local w
    w=$(pgrep -P "$1" | head -1)
    [[ -n "$w" ]] && { echo "$w"; return 0; }
    sleep 0.1
  done
  echo "no nginx worker under $1" >&2
  exit 1
}
ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }

taskset -c 1 nginx -p /tmp/perf-anchor/upstream/ -e /tmp/perf-anchor/upstream/error.log \
  -c "$harness/upstream-nginx.conf" > /dev/null 2>&1 &
pids+=($!)
wait_port 18080
upstream=$(worker_of "${pids[0]}")
hz=$(getconf CLK_TCK)

# measure NAME PORT PID CONNS: one warm-up, then one measured run
measure() {
  local name=$1 port=$2 pid=$3 c=$4
  taskset -c 0 wrk -t1 -c"$c" -d2s "http://127.0.0.1:$port/small" > /dev/null
  local p0 u0 p1 u1 n
  read -r -a p0 <<< "$(ticks "$pid")"
  read -r -a u0 <<< "$(ticks "$upstream")"
  n=$(taskset -c 0 wrk -t1 -c"$c" -d"${secs}s" "http://127.0.0.1:$port/small" | awk '/requests in/ {print $1}')
  read -r -a p1 <<< "$(ticks "$pid")"
  read -r -a u1 <<< "$(ticks "$upstream")"
  awk -v name="$name" -v c="$c" -v n="$n" -v s="$secs" -v hz="$hz" \
    -v pu=$((p1[0] - p0[0])) -v ps=$((p1[1] - p0[1])) -v uu=$((u1[0] - u0[0])) -v us=$((u1[1] - u0[1])) \
    'BEGIN { f = 1e6 / hz / n; printf "%-16s %5d %9d %8.2f %8.2f %8.2f %8.2f %8.2f\n", name, c, n / s, pu * f, ps * f, uu * f, us * f, (pu + ps + uu + us) * f }'
}

printf "%-16s %5s %9s %8s %8s %8s %8s %8s\n" target conns "req/s" "px usr" "px sys" "up usr" "up sys" total
echo "(microseconds of processor time per request; px: the proxy, up: the upstream nginx)"
for c in $conns; do
  for _ in $(seq "$rounds"); do
    taskset -c 1 nginx -p /tmp/perf-anchor/proxy/ -e /tmp/perf-anchor/proxy/error.log \
      -c "$harness/proxy-nginx.conf" > /dev/null 2>&1 &
    master=$!
    wait_port 18081
    measure nginx 18081 "$(worker_of "$master")" "$c"
    kill "$master"
    wait "$master" 2>/dev/null || true
    for cfg in default no-id; do
      taskset -c 1 "$bin" "$work/$cfg.json" > /dev/null 2>&1 &
      relay=$!
      wait_port 18090
      measure "relay $cfg" 18090 "$relay" "$c"
      kill "$relay"
      wait "$relay" 2>/dev/null || true
    done
  done
done
