#!/bin/bash
# Installs what is missing, builds the console and starts it on the built-in
# simulated broker. Extra arguments go to the console (e.g. -c "add AAPL").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRAVIK_TESTS=OFF >/dev/null
cmake --build build/release --target brimo
exec build/release/stravik/brimo "$@"
