#!/usr/bin/env bash
# An Avahi daemon of the tests' own, apart from the machine's: on a private D-Bus bus that the tests
# reach through DBUS_SYSTEM_BUS_ADDRESS, mDNS on the loopback interface only (IPv4), no wide area,
# nothing of the machine published but its loopback address (which the services resolve to).
# Usage: scripts/test_avahi.sh start <folder>   prints the DBUS_SYSTEM_BUS_ADDRESS value to use
#        scripts/test_avahi.sh stop <folder>
# avahi-daemon keeps its pid file in a fixed place (/run/avahi-daemon): it cannot start beside the
# machine's own daemon, and start then says so and fails. It needs root (CI runs as root).
set -euo pipefail
action=${1:?start or stop}
dir=${2:?a folder for the daemons}
case "$action" in
start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    "$0" stop "$dir" > /dev/null 2>&1 || true
    if avahi-daemon --check 2> /dev/null; then
        echo "an avahi-daemon already runs on this machine; the tests' own cannot run beside it" >&2
        exit 1
    fi
    cat > "$dir/bus.conf" << EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="org.freedesktop.Avahi"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    cat > "$dir/avahi.conf" << EOF
[server]
host-name=kelvoro-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-resolv-conf-dns-servers=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
EOF
    dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=3 --print-pid=4 \
        3> "$dir/address" 4> "$dir/dbus.pid"
    address=$(head -n 1 "$dir/address")
    # In the background rather than --daemonize, which would send its log to syslog.
    DBUS_SYSTEM_BUS_ADDRESS="$address" avahi-daemon -f "$dir/avahi.conf" --no-drop-root \
        --no-chroot --no-rlimits --no-proc-title < /dev/null > "$dir/log" 2>&1 &
    echo $! > "$dir/avahi.pid"
    # Running (state 2) once it has probed its host name.
    for _ in $(seq 100); do
        state=$(DBUS_SYSTEM_BUS_ADDRESS="$address" dbus-send --system --print-reply=literal \
            --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2> /dev/null || true)
        if [[ "$state" == *"int32 2"* ]]; then
            echo "$address"
            exit 0
        fi
        kill -0 "$(cat "$dir/avahi.pid")" 2> /dev/null || break
        sleep 0.1
    done
    echo "the test Avahi daemon did not start; see $dir/log" >&2
    "$0" stop "$dir" > /dev/null 2>&1 || true
    exit 1
    ;;
stop)
    pid=$(cat "$dir/avahi.pid" 2> /dev/null || true)
    if [[ -n "$pid" ]] && kill "$pid" 2> /dev/null; then
        # Gone, with its pid file, before another start looks for it. A daemon left to an init that
        # does not reap stays a zombie, which kill -0 still finds: its pid file tells.
        for _ in $(seq 50); do
            if ! kill -0 "$pid" 2> /dev/null || ! avahi-daemon --check 2> /dev/null; then
                break
            fi
            sleep 0.1
        done
    fi
    pid=$(cat "$dir/dbus.pid" 2> /dev/null || true)
    if [[ -n "$pid" ]]; then
        kill "$pid" 2> /dev/null || true
    fi
    rm -f "$dir/avahi.pid" "$dir/dbus.pid" "$dir/address" "$dir/bus"
    ;;
*)
    echo "usage: $0 start|stop <folder>" >&2
    exit 2
    ;;
esac
