#!/usr/bin/env bash
# Sets up a fresh Debian machine (missing packages, build) and runs every test:
#  1. the warning-free build with AddressSanitizer and UBSan, and every CTest test under it
#     (unit tests, widget tests on Qt's offscreen platform, the fuzz regression corpora),
#     then the libraries that hold locks, compiled with clang's thread-safety analysis
#     (-Wthread-safety -Werror: a member touched without the mutex that guards it fails);
#  2. the Debian package: built, its contents and dependencies checked, its programs run
#     (scripts/check_package.sh);
#  3. the tests that run code on several threads, built again with ThreadSanitizer (build/tsan,
#     only the targets of tsan_tests); any data race fails the run;
#  4. the libFuzzer targets, built with clang, each for a bounded time (FUZZ_SECONDS, default 40),
#     one per core at a time. An input that crashes is kept in tests/fuzz/corpus/<target>/ and
#     fails the run.
# Each step's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

# How long each step took, printed at the end (docs/benchmarks.md keeps the figures).
step_times=()
step_start=$SECONDS
step_done() {
    step_times+=("$(printf '%4d s  %s' $((SECONDS - step_start)) "$1")")
    step_start=$SECONDS
}

# The benchmarks are built in a Release tree of their own (docs/benchmarks.md), not here.
scripts/setup.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORO_WERROR=ON -DKELVORO_SANITIZE=ON \
    -DKELVORO_BENCH=OFF
step_done "packages and the build with AddressSanitizer and UBSan"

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
step_done "every CTest test"

# The libraries that hold locks, compiled with clang's thread-safety analysis as errors.
scripts/check_thread_safety.py build/test
step_done "clang's thread-safety analysis"

scripts/check_package.sh
step_done "the Debian package: built and checked"

# Test executables run whole under ThreadSanitizer; any target of the tree can be listed here.
tsan_tests=(test_base test_playback test_game_threads test_practice test_riff_server test_listen_threads)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORO_WERROR=ON \
    -DKELVORO_TSAN=ON -DKELVORO_BENCH=OFF
cmake --build build/tsan --parallel "$jobs" --target "${tsan_tests[@]}"
step_done "the build with ThreadSanitizer"
for test in "${tsan_tests[@]}"; do
    echo "== $test under ThreadSanitizer"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        timeout 900 "build/tsan/bin/$test" --gtest_brief=1
done
step_done "the threaded tests under ThreadSanitizer"

if [[ "${FUZZ_SECONDS:-40}" -gt 0 ]]; then
    # Only the fuzzers and what they link: the rest of the tree is built and tested above.
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELVORO_FUZZ=ON -DKELVORO_GUI=OFF -DKELVORO_TESTS=OFF -DKELVORO_BENCH=OFF \
        -DKELVORO_STARTER=OFF
    cmake --build build/fuzz --parallel "$jobs" --target kelvoro_fuzzers
    step_done "the fuzz targets' build"
    # One fuzzer per core at a time; each writes its own log, read once all have finished.
    fuzz() {
        local fuzzer=$1 name=${1##*/fuzz_}
        local regression="$root/tests/fuzz/corpus/$name" work="$root/build/fuzz/corpus/$name"
        mkdir -p "$regression" "$work"
        local status=0
        "$fuzzer" -max_total_time="${FUZZ_SECONDS:-40}" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$regression/" \
            "$work" "$regression" > "build/fuzz/$name.log" 2>&1 || status=$?
        echo "$status" > "build/fuzz/$name.status"
    }
    rm -f build/fuzz/*.status
    fuzzers=()
    for fuzzer in build/fuzz/bin/fuzz_*; do
        [[ -x "$fuzzer" ]] && fuzzers+=("$fuzzer")
    done
    echo "== fuzzing ${#fuzzers[@]} targets for ${FUZZ_SECONDS:-40} s each, $jobs at a time"
    running=0
    for fuzzer in "${fuzzers[@]}"; do
        if ((running >= jobs)); then
            wait -n || true
            running=$((running - 1))
        fi
        fuzz "$fuzzer" &
        running=$((running + 1))
    done
    wait
    failed=0
    for fuzzer in "${fuzzers[@]}"; do
        name=${fuzzer##*/fuzz_}
        if [[ "$(cat "build/fuzz/$name.status" 2>/dev/null)" != 0 ]]; then
            failed=1
            tail -n 60 "build/fuzz/$name.log"
            echo "Fuzzer $name found a crash; the input is kept in tests/fuzz/corpus/$name/."
        else
            echo "== $name: $(grep -E "^Done [0-9]+ runs" "build/fuzz/$name.log" | tail -n 1)"
        fi
    done
    step_done "fuzzing"
    if ((failed)); then exit 1; fi
fi
printf '%s\n' "${step_times[@]}"
echo "All tests passed in $((SECONDS / 60)) min $((SECONDS % 60)) s."
