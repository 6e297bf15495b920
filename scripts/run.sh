#!/usr/bin/env bash
# Builds corvane and runs it.
#   scripts/run.sh              a demo: a fixed token in front of a small local echo service
#                               (scripts/demo-upstream.py), so you can see what the relay sends
#   scripts/run.sh config.json  your own configuration
# Ctrl-C stops everything cleanly.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Compiler-cache hits across clones and build directories of the same sources.
export CCACHE_BASEDIR="$root"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$root/build" -j"${CORVANE_JOBS:-2}" corvane
bin="$root/build/src/cmd/corvane/corvane"

if [[ $# -gt 0 ]]; then
  exec "$bin" "$@"
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Something already listening on a demo port would receive the demo's requests, token and all.
for port in 18097 18098 18099; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is taken; the demo needs 18097, 18098 and 18099 free" >&2
    exit 1
  fi
done

python3 "$root/scripts/demo-upstream.py" 18099 &
pids+=($!)
# The interpreter takes a moment to bind; a first request before that would be refused.
for _ in $(seq 1 50); do
  if (exec 3<>/dev/tcp/127.0.0.1/18099) 2>/dev/null; then break; fi
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "the demo echo service did not start (is port 18099 taken?)" >&2
    exit 1
  fi
  sleep 0.1
done
"$bin" "$root/examples/demo.json" &
pids+=($!)

ready=false
for _ in $(seq 1 50); do
  if ! kill -0 "${pids[1]}" 2>/dev/null; then break; fi
  if curl -fs -o /dev/null http://127.0.0.1:18097/readyz; then
    ready=true
    break
  fi
  sleep 0.2
done
if [[ $ready != true ]]; then
  echo "the relay did not become ready (its log lines are above)" >&2
  exit 1
fi

cat <<'MSG'

Corvane is relaying http://127.0.0.1:18098 to the echo service on 127.0.0.1:18099 and adds
"Authorization: Bearer demo-token-..." to every request. Health and metrics are on port 18097
(/healthz, /readyz, /metrics). A first request:

  curl -s 'http://127.0.0.1:18098/hello?name=world'

MSG
curl -s 'http://127.0.0.1:18098/hello?name=world' || true
echo
echo "Press Ctrl-C to stop."
wait "${pids[1]}"
