#!/usr/bin/env bash
# Builds Corvane and runs the test suite three ways:
#   build/       RelWithDebInfo, everything (benchmarks are built so they cannot rot, not run)
#   build-asan/  address and undefined-behaviour sanitizers, all tests
#   build-tsan/  thread sanitizer, only the tests labelled "concurrency"
# A failed build stops at once; failing tests are counted and the remaining runs still happen.
# The last line sums all runs: "N passed, N failed". Exits non-zero on any failure.
#
# CORVANE_JOBS sets the build parallelism (default: one job per CPU, at most one per 2 GiB of
# memory); CORVANE_TEST_JOBS the test parallelism (default 2: the fault tests flood the relay
# with connections and measure its descriptors, and more tests beside them only add noise).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Compiler-cache hits across clones and build directories of the same sources.
export CCACHE_BASEDIR="$root"
cpus=$(nproc 2>/dev/null || echo 2)
mem_jobs=$(awk '/MemTotal/ {print int($2 / 2097152)}' /proc/meminfo 2>/dev/null || echo 2)
(( mem_jobs >= 1 )) || mem_jobs=1
jobs=${CORVANE_JOBS:-$(( cpus < mem_jobs ? cpus : mem_jobs ))}
test_jobs=${CORVANE_TEST_JOBS:-2}
cd "$root"

CORVANE_TEST_DEPS=1 "$root/scripts/install-deps.sh"

passed=0
failed=0

configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

build() {
  local dir=$1
  shift
  if ! ninja -C "$root/$dir" -j"$jobs" "$@"; then
    echo "build in $dir failed" >&2
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
  fi
}

# Runs ctest in a build directory and adds its counts to the totals. ctest's own summary line,
# "NN% tests passed, F tests failed out of T", carries both numbers.
run_ctest() {
  local dir=$1
  shift
  local log
  log=$(mktemp)
  echo "== ctest in $dir $*"
  set +e
  ctest --test-dir "$root/$dir" --output-on-failure -j"$test_jobs" --timeout 900 "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  set -e
  local summary total bad
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [[ -z $summary ]]; then
    if [[ $status -ne 0 ]]; then
      echo "ctest in $dir did not run" >&2
      failed=$((failed + 1))
    fi
    return
  fi
  bad=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [[ $status -ne 0 && $bad -eq 0 ]]; then
    failed=$((failed + 1))
  fi
}

# 1. The plain build, benchmarks included.
configure build -DCORVANE_TESTS=ON -DCORVANE_BENCH=ON -DCORVANE_SANITIZE=
build build
run_ctest build

# 2. Address and undefined-behaviour sanitizers over every test.
configure build-asan -DCORVANE_TESTS=ON -DCORVANE_BENCH=OFF -DCORVANE_SANITIZE=address
build build-asan
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_ctest build-asan

# 3. Thread sanitizer over the concurrency tests only; only their executables are built. The
#    test discovery files CMake writes name each test executable and the labels of its tests.
configure build-tsan -DCORVANE_TESTS=ON -DCORVANE_BENCH=OFF -DCORVANE_SANITIZE=thread
mapfile -t tsan_targets < <(
  find "$root/build-tsan/tests" -name '*_include.cmake' -print0 |
    xargs -0 -r grep -l -E 'TEST_PROPERTIES \[==\[.*\bconcurrency\b' |
    xargs -r sed -n -E 's/.*TEST_EXECUTABLE \[==\[(.*)\]==\].*/\1/p' |
    xargs -r -n1 basename | sort -u
)
if [[ ${#tsan_targets[@]} -gt 0 ]]; then
  build build-tsan "${tsan_targets[@]}"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    run_ctest build-tsan -L concurrency
else
  echo "== no tests are labelled concurrency; the thread-sanitizer run is skipped"
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
