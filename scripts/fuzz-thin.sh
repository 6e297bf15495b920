#!/usr/bin/env bash
# Thins a fuzz target's queue to a corpus the test run can replay, for targets whose coverage
# varies from run to run (threads, timers, the order in which two peers are served), where
# `afl-cmin -e` keeps nearly everything: each input is traced RUNS times, only the edges it hit
# every time count, and each such edge keeps the smallest input that hits it.
#   scripts/fuzz-thin.sh <target> [out-dir]
#   RUNS=3 SHARDS=12 FUZZ_DIR=build-fuzz scripts/fuzz-thin.sh relay_exchange
# The queue is every fuzzer's under $FUZZ_DIR/findings/<target>/*/queue; the default out-dir is
# fuzz/corpus/<target>, where the inputs land named q-<sha1 prefix>. Inputs already there stay.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=${1:?usage: fuzz-thin.sh <target> [out-dir]}
out=${2:-$root/fuzz/corpus/$target}
dir=${FUZZ_DIR:-$root/build-fuzz}
runs=${RUNS:-3}
shards=${SHARDS:-$(nproc)}
bin="$dir/fuzz/fuzz_$target"
[[ -x "$bin" ]] || { echo "no instrumented $bin: run scripts/fuzz.sh $target first" >&2; exit 1; }
command -v afl-showmap >/dev/null || { echo "afl-showmap is missing (AFL++)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One copy of each distinct input, named by its hash, dealt round-robin into the shards.
i=0
declare -A seen=()
for f in "$dir/findings/$target"/*/queue/id:*; do
  [[ -f "$f" ]] || continue
  h=$(sha1sum "$f" | cut -c1-12)
  [[ -n "${seen[$h]:-}" ]] && continue
  seen[$h]=1
  mkdir -p "$work/in/$((i % shards))"
  cp "$f" "$work/in/$((i % shards))/q-$h"
  i=$((i + 1))
done
echo "$i distinct inputs, $shards shards, $runs traces each" >&2

# As in scripts/fuzz.sh: the loopback targets leave ports in TIME_WAIT, so each shard gets a
# network namespace of its own when we are root.
isolate=()
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  isolate=(unshare --net -- sh -c \
    'ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range="1024 65535" && exec "$@"' sh)
fi
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:symbolize=0 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
pids=()
for s in $(seq 0 $((shards - 1))); do
  [[ -d "$work/in/$s" ]] || continue
  (
    for r in $(seq "$runs"); do
      mkdir -p "$work/maps/$r/$s"
      "${isolate[@]}" afl-showmap -q -e -t 20000 -m none -i "$work/in/$s" -o "$work/maps/$r/$s" -- "$bin" @@ \
        >/dev/null 2>&1 || true
    done
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

mkdir -p "$out"
python3 - "$work" "$runs" "$out" <<'EOF'
import os, shutil, sys
work, runs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
inputs = {}
for shard in os.listdir(os.path.join(work, "in")):
    for name in os.listdir(os.path.join(work, "in", shard)):
        inputs[name] = os.path.join(work, "in", shard, name)
# Input by input, so that only the edge table stays in memory: a trace holds thousands of edges.
best = {}
for name, path in inputs.items():
    shard = os.path.basename(os.path.dirname(path))
    edges = None
    for r in range(1, runs + 1):
        m = os.path.join(work, "maps", str(r), shard, name)
        if not os.path.exists(m):
            edges = set()
            break
        with open(m) as f:
            got = {int(line.split(":")[0]) for line in f if line.strip()}
        edges = got if edges is None else edges & got
    size = os.path.getsize(path)
    for e in edges or ():
        if e not in best or (size, name) < best[e]:
            best[e] = (size, name)
keep = sorted({name for _, name in best.values()})
for name in keep:
    shutil.copy(inputs[name], os.path.join(out, name))
print(f"{len(best)} stable edges, {len(keep)} of {len(inputs)} inputs kept in {out}", file=sys.stderr)
EOF
