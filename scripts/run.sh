#!/usr/bin/env bash
# Builds the corvane executable in build/ and checks a configuration with it:
#   scripts/run.sh [config.json]
# Without an argument the client-credentials example is checked. The check contacts no
# identity provider and no secret manager.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
config=${1:-$root/examples/client-credentials.json}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$root/build" -j"${CORVANE_JOBS:-2}" corvane

exec "$root/build/src/cmd/corvane/corvane" --check-config "$config"
