#!/usr/bin/env bash
# Builds corvane for production with profile-guided optimisation:
#   1. an instrumented build,
#   2. a training run (bench/pgo: its own loopback upstream, the request shapes the relay is
#      measured on, access log off and on), which records where the time goes,
#   3. the final build with that record.
#   scripts/build-release.sh [build-dir]     (default: build-release)
# The executable ends up in <build-dir>/src/cmd/corvane/corvane. CORVANE_JOBS sets the build
# parallelism (default 2).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/build-release}
jobs=${CORVANE_JOBS:-2}
"$root/scripts/install-deps.sh"

# -O3 on top of the profile: about 4 % fewer instructions per relayed request than -O2 with it.
configure() {
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" -DCORVANE_PGO_DIR="$dir/pgo-profile" "$@" >/dev/null
}

echo "== instrumented build in $dir"
configure -DCORVANE_PGO=generate
ninja -C "$dir" -j"$jobs" corvane corvane_pgo_train
rm -rf "$dir/pgo-profile"
echo "== training run"
"$dir/bench/pgo/corvane_pgo_train" "$dir/src/cmd/corvane/corvane"
echo "== optimised build"
configure -DCORVANE_PGO=use
ninja -C "$dir" -j"$jobs" corvane
echo "built $dir/src/cmd/corvane/corvane"
