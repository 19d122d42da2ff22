#!/bin/bash
# Installs the Debian 12 packages the project needs, only those missing.
# Idempotent; needs root (or sudo).
set -euo pipefail
PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev
  libsqlite3-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libhowardhinnant-date-dev tzdata
  libcli11-dev bison libgmp-dev libmpfr-dev libpugixml-dev libyaml-cpp-dev libreadline-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev
  python3 python3-botocore python3-websockets openssl
)
# --bench: every benchmark's peer (pandas and numpy, the uvloop relay,
# ZeroMQ in C++ and Python) and the start-up timer, so no comparison is
# silently missing.
if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES+=(libzmq3-dev cppzmq-dev python3-zmq python3-uvloop python3-numpy python3-pandas hyperfine)
fi
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if (( ${#missing[@]} )); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
