#!/usr/bin/env bash
# Sets up a fresh Debian machine (missing packages, build) and starts the game.
set -euo pipefail
# ./run.sh --riff-server COLLECTION.kvr [options]: builds likewise, then serves the collection to a
# class (kelvoro-riffserver --help). Paths stay relative to where it was started.
if [[ "${1:-}" == "--riff-server" ]]; then
    shift
    root="$(cd "$(dirname "$0")" && pwd)"
    "$root/scripts/setup.sh" "$root/build/run" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORO_TESTS=OFF
    exec "$root/build/run/bin/kelvoro-riffserver" "$@"
fi
cd "$(dirname "$0")"
scripts/setup.sh build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORO_TESTS=OFF
if [[ -x build/run/bin/kelvoro ]]; then
    exec build/run/bin/kelvoro "$@"
fi
echo "Everything is built, but the game window is not built yet."
