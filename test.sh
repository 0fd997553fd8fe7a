#!/usr/bin/env bash
# Sets up a fresh Debian machine (missing packages, build) and runs every test:
#  1. the warning-free build with AddressSanitizer and UBSan, and every CTest test under it
#     (unit tests, widget tests on Qt's offscreen platform, the fuzz regression corpora);
#  2. the Debian package: built, its contents and dependencies checked, its programs run
#     (scripts/check_package.sh);
#  3. the tests that run code on several threads, built again with ThreadSanitizer (build/tsan,
#     only the targets of tsan_tests); any data race fails the run;
#  4. the libFuzzer targets, built with clang, each for a bounded time (FUZZ_SECONDS, default 40).
#     An input that crashes is kept in tests/fuzz/corpus/<target>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

scripts/setup.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORO_WERROR=ON -DKELVORO_SANITIZE=ON

export QT_QPA_PLATFORM=offscreen
# The microphone tests' own PulseAudio server; stopped however the run ends.
pulse_dir="$root/build/test/pulse"
PULSE_SERVER=$(scripts/test_pulse.sh start "$pulse_dir") && export PULSE_SERVER ||
    echo "no test PulseAudio server: the microphone tests will be skipped"
# The local-network tests' own Avahi daemon, on a private D-Bus bus; without it they are skipped
# rather than sent to the machine's daemon and network.
avahi_dir="$root/build/test/avahi"
DBUS_SYSTEM_BUS_ADDRESS=$(scripts/test_avahi.sh start "$avahi_dir") ||
    { DBUS_SYSTEM_BUS_ADDRESS="unix:path=$avahi_dir/none" &&
        echo "no test Avahi daemon: the local-network tests will be skipped"; }
export DBUS_SYSTEM_BUS_ADDRESS
trap 'scripts/test_pulse.sh stop "$pulse_dir"; scripts/test_avahi.sh stop "$avahi_dir"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/test && ctest --output-on-failure --parallel "$jobs" --timeout 600)

scripts/check_package.sh

# Test executables run whole under ThreadSanitizer; any target of the tree can be listed here.
tsan_tests=(test_playback test_game_threads test_practice test_riff_server test_listen_threads)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORO_WERROR=ON \
    -DKELVORO_TSAN=ON -DKELVORO_BENCH=OFF
cmake --build build/tsan --parallel "$jobs" --target "${tsan_tests[@]}"
for test in "${tsan_tests[@]}"; do
    echo "== $test under ThreadSanitizer"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        timeout 900 "build/tsan/bin/$test" --gtest_brief=1
done

if [[ "${FUZZ_SECONDS:-40}" -gt 0 ]]; then
    # Only the fuzzers and what they link: the rest of the tree is built and tested above.
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELVORO_FUZZ=ON -DKELVORO_GUI=OFF -DKELVORO_TESTS=OFF -DKELVORO_BENCH=OFF \
        -DKELVORO_STARTER=OFF
    cmake --build build/fuzz --parallel "$jobs" --target kelvoro_fuzzers
    failed=0
    for fuzzer in build/fuzz/bin/fuzz_*; do
        [[ -x "$fuzzer" ]] || continue
        name=${fuzzer##*/fuzz_}
        regression="$root/tests/fuzz/corpus/$name"
        work="$root/build/fuzz/corpus/$name"
        mkdir -p "$regression" "$work"
        echo "== fuzzing $name for ${FUZZ_SECONDS:-40} s"
        if ! "$fuzzer" -max_total_time="${FUZZ_SECONDS:-40}" -timeout=10 -rss_limit_mb=2048 \
                -print_final_stats=1 -artifact_prefix="$regression/" \
                "$work" "$regression" > "build/fuzz/$name.log" 2>&1; then
            failed=1
            tail -n 60 "build/fuzz/$name.log"
            echo "Fuzzer $name found a crash; the input is kept in tests/fuzz/corpus/$name/."
        else
            grep -E "stat::number_of_executed_runs|Done" "build/fuzz/$name.log" | tail -n 2 || true
        fi
    done
    if ((failed)); then exit 1; fi
fi
echo "All tests passed."
