#!/usr/bin/env bash
# Sets up a fresh Debian machine (missing packages, build) and starts the game.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORO_TESTS=OFF
if [[ -x build/run/bin/kelvoro ]]; then
    exec build/run/bin/kelvoro "$@"
fi
echo "Everything is built, but the game window is not built yet."
