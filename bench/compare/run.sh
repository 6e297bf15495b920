#!/usr/bin/env bash
# Runs the shared loopback comparison (nginx, HAProxy, this relay) with the relay built from
# this tree: passthrough to the harness's upstream with its 900-character bearer token.
#   bench/compare/run.sh [build-dir]         (default: build; the release build of
#                                             scripts/build-release.sh is build-release)
#   ACCESS_LOG=1 bench/compare/run.sh        (access log on, for nginx and for the relay, to files)
#   NO_REQUEST_ID=1 bench/compare/run.sh     (the relay sends no "X-Request-ID" upstream, as the
#                                             anchors send none; see below)
#   PAD_REQUEST=1 bench/compare/run.sh       (no request ID, but a header of the same length in
#                                             its place: the default request's size without the ID)
#   RUNS=5 bench/compare/run.sh              (the harness's knobs pass through)
# After the harness's table it prints the median of the per-run ratios (paired.py), which drifts
# less than the ratio of medians on a VM whose speed changes between runs.
# By default the relay sends the request ID upstream, which puts its request for /small at 1,041
# bytes: past the 1 KiB header buffer of the upstream nginx, which then reads and parses it
# twice. NO_REQUEST_ID=1 strips the header (a configuration the relay supports) so that the
# upstream sees a request of 993 bytes, like the anchors' 970. PAD_REQUEST=1 is the control:
# 1,041 bytes again with the relay doing no request-ID work, so that the size's share of the
# difference can be told from the relay's.
# The harness lives outside the repository; BENCH_HARNESS points at it (default ../shared/bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
# The harness runs from its own directory: a relative build directory would name nothing there.
[[ -d "$build" ]] && build=$(cd "$build" && pwd)
harness=${BENCH_HARNESS:-$root/../shared/bench}
[[ -x "$build/src/cmd/corvane/corvane" ]] || { echo "no corvane binary under $build" >&2; exit 1; }
[[ -x "$harness/compare.sh" ]] || { echo "no harness at $harness" >&2; exit 1; }
# shellcheck source=relay-config.sh
source "$here/relay-config.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
token=$(tr -d '\n' < "$harness/token.txt")
access=false
[[ "${ACCESS_LOG:-0}" == 1 ]] && access=true
strip='[]'
[[ "${NO_REQUEST_ID:-0}" == 1 ]] && strip='["X-Request-ID"]'
extra=''
if [[ "${PAD_REQUEST:-0}" == 1 ]]; then
  strip='["X-Request-ID"]'
  # "X-Pad: " and 39 characters make a line as long as "X-Request-Id: " and a 32-digit ID.
  extra=', "X-Pad": "000000000000000000000000000000000000000"'
fi
relay_config "$work/bench.json" "$token" "$access" "$strip" "$extra" "$work/corvane.log"
mkdir -p /tmp/perf-anchor
export OUT=${OUT:-/tmp/perf-anchor/results-relay-$(date +%Y%m%d-%H%M%S).tsv}
cd "$harness"
./compare.sh http://127.0.0.1:18090 -- "$build/src/cmd/corvane/corvane" "$work/bench.json"
if [[ -s "$OUT" ]] && command -v python3 >/dev/null; then
  echo
  echo "Per-run ratios (median of runs, min-max):"
  python3 "$here/paired.py" "$OUT"
fi
