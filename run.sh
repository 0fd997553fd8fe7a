#!/usr/bin/env bash
# Sets up a fresh Debian machine (installs the missing packages, builds) and starts the game.
#   ./run.sh [COLLECTION.kvr]                      the game; the first start opens the starter collection
#   ./run.sh --riff-server COLLECTION.kvr [opts]   serves a collection to a class (kelvoro-riffserver --help)
# Paths stay relative to where it was started.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/setup.sh" "$root/build/run" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVORO_TESTS=OFF -DKELVORO_BENCH=OFF
if [[ "${1:-}" == "--riff-server" ]]; then
    shift
    exec "$root/build/run/bin/kelvoro-riffserver" "$@"
fi
exec "$root/build/run/bin/kelvoro" "$@"
