#!/usr/bin/env bash
# Installs the Debian packages Corvane builds and tests with. Idempotent: when every
# package is already present it does nothing and touches no package list.
set -euo pipefail

pkgs=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libre2-dev libfmt-dev zlib1g-dev libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3
)
# Extra tools only the test suite needs (optional on a build-only machine): Prometheus and its
# checker, protoc with Prometheus's metrics.proto (and the well-known types it imports) to read
# the protocol-buffer exposition back, slowhttptest for slow callers, nghttpd as an HTTP/2 upstream.
if [[ "${CORVANE_TEST_DEPS:-0}" == 1 ]]; then
  pkgs+=(prometheus slowhttptest protobuf-compiler libprotobuf-dev golang-github-prometheus-client-model-dev
    nghttp2-server)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
