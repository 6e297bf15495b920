#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with AFL++ and UBSan (FUZZ_SANITIZE=address for ASan too, about
# ten times slower), and fuzzes each one for a while, all at once, one CPU each.
#   scripts/fuzz.sh [target ...]         (default: every target)
#   FUZZ_SECONDS=3600 scripts/fuzz.sh    (how long each target runs; default 600)
#   FUZZ_INSTANCES=2 scripts/fuzz.sh     (fuzzers per target, sharing what they find; default 1)
#   FUZZ_DIR=/tmp/fuzz scripts/fuzz.sh   (build tree and findings; default build-fuzz)
# Findings land in $FUZZ_DIR/findings/<target>/<instance>/{crashes,hangs}. To replay one, build the
# target in any tree (it replays the files it is given) or run the instrumented one on the file.
# An input that once broke the code goes into fuzz/corpus/<target>/, which the test run replays.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${FUZZ_DIR:-$root/build-fuzz}
secs=${FUZZ_SECONDS:-600}
instances=${FUZZ_INSTANCES:-1}
jobs=${CORVANE_JOBS:-$(nproc)}
all=(request_head upstream_answer server_request relay_request relay_exchange config token_answer redact)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")

"$root/scripts/install-deps.sh"
if ! command -v afl-g++ >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q afl++ >/dev/null
  else
    echo "AFL++ is missing: apt-get install afl++" >&2
    exit 1
  fi
fi

# Debian's AFL++ gcc plugin refuses Debian's g++ ("incompatible versions"), and clang cannot
# build this code with libstdc++ 12 (no std::expected), so the targets get AFL's classic
# instrumentation of g++'s output: no persistent mode, one fork per input.
export AFL_CC_COMPILER=GCC
CC=afl-gcc CXX=afl-g++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_MIMALLOC=OFF -DCORVANE_SANITIZE="${FUZZ_SANITIZE:-undefined}" >/dev/null
ninja -C "$dir" -j"$jobs" "${targets[@]/#/fuzz_}"

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
# ASan must abort for AFL to see a crash; leaks are for the test run to find.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:symbolize=0 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
# The targets that talk over loopback open two or three listeners an input, and each leaves
# ports in TIME_WAIT for a minute; a few fuzzers at hundreds of inputs a second use up the
# ephemeral range, and then a listener cannot bind (a false crash) and the host's own tests
# and benchmarks lose ports too. So, as root, every fuzzer gets a network namespace of its own,
# with its own loopback and the whole port range.
isolate=()
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  isolate=(unshare --net -- sh -c \
    'ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range="1024 65535" && exec "$@"' sh)
else
  echo "not root: the fuzzers share this machine's loopback and port range" >&2
fi
pids=()
for t in "${targets[@]}"; do
  out="$dir/findings/$t"
  mkdir -p "$out"
  # The targets that talk over loopback wait for round trips and timeouts: a longer limit.
  limit=1000
  [[ $t == upstream_answer || $t == server_request || $t == relay_exchange ]] && limit=20000
  for i in $(seq "$instances"); do
    role=(-M main)
    [[ $i -gt 1 ]] && role=(-S "s$i")
    "${isolate[@]}" afl-fuzz "${role[@]}" -i "$root/fuzz/corpus/$t" -o "$out" -m none -t "$limit" -V "$secs" \
      -- "$dir/fuzz/fuzz_$t" @@ > "$out/afl-$i.log" 2>&1 &
    pids+=($!)
  done
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in "${targets[@]}"; do
  s="$dir/findings/$t"
  crashes=$(find "$s"/*/crashes -type f -name 'id:*' 2>/dev/null | wc -l)
  hangs=$(find "$s"/*/hangs -type f -name 'id:*' 2>/dev/null | wc -l)
  execs=$(cat "$s"/*/fuzzer_stats 2>/dev/null | awk -F: '/^execs_done/ {n += $2} END {print n + 0}')
  printf '%-16s executions %-10s crashes %-4s hangs %s\n' "$t" "$execs" "$crashes" "$hangs"
  [[ $crashes -eq 0 && $hangs -eq 0 ]] || status=1
done
exit $status
