#!/usr/bin/env bash
# A PulseAudio server of the tests' own, apart from any desktop session: a private runtime folder,
# a socket the tests reach through PULSE_SERVER, no sound card (tests load null sinks).
# Usage: scripts/test_pulse.sh start <folder>   prints the PULSE_SERVER value to use
#        scripts/test_pulse.sh stop <folder>
set -euo pipefail
action=${1:?start or stop}
dir=${2:?a folder for the server}
case "$action" in
start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    "$0" stop "$dir" > /dev/null 2>&1 || true
    # Root may run it too (CI does); the warning it prints then is harmless.
    HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir" pulseaudio --daemonize=yes -n \
        --exit-idle-time=-1 --disable-shm=yes --use-pid-file=yes --log-target="file:$dir/log" \
        --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
        --load="module-null-sink sink_name=kelvoro_idle" > /dev/null 2>&1
    for _ in $(seq 50); do
        if PULSE_SERVER="unix:$dir/native" pactl info > /dev/null 2>&1; then
            echo "unix:$dir/native"
            exit 0
        fi
        sleep 0.1
    done
    echo "the test PulseAudio server did not start; see $dir/log" >&2
    exit 1
    ;;
stop)
    if [[ -S "$dir/native" ]]; then
        PULSE_SERVER="unix:$dir/native" pactl exit > /dev/null 2>&1 || true
    fi
    # pactl exit may have removed the pid file by now.
    pid=$(cat "$dir/pulse/pid" 2> /dev/null || true)
    if [[ -n "$pid" ]]; then
        kill "$pid" 2> /dev/null || true
    fi
    rm -rf "$dir/native" "$dir/pulse"
    ;;
*)
    echo "usage: $0 start|stop <folder>" >&2
    exit 2
    ;;
esac
