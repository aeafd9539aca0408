#!/usr/bin/env bash
# Builds cutledger (release build) and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUTLEDGER_TESTS=OFF >&2
cmake --build build-release --target cutledger >&2
exec build-release/cutledger "$@"
