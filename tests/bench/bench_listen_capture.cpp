// The microphone over a long run: captures from a PulseAudio test server (scripts/test_pulse.sh)
// for MINUTES while response passes are analysed one after the other, and reports whether any
// buffer was lost (frames the ring had no room for, and frames missing against the wall clock)
// and how long after the end of each pass its summary came.
//
// Usage: PULSE_SERVER=$(scripts/test_pulse.sh start build/pulse) bench_listen_capture [MINUTES]
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "listen/listener.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "set PULSE_SERVER to a test server (scripts/test_pulse.sh start DIR)\n");
        return 1;
    }
    const std::string sink = "kelvoro_bench_" + std::to_string(::getpid());
    const std::string sinkModule = Run("pactl load-module module-null-sink sink_name=" + sink + " rate=48000 channels=1");
    const std::string micModule = Run("pactl load-module module-remap-source master=" + sink +
                                      ".monitor source_name=" + sink + "_mic");
    // A tone into the sink for the whole run, paced by the sink.
    const std::string player = "sox -q -n -t raw -r 48000 -c 1 -e signed -b 16 - synth " +
                               std::to_string(static_cast<int>(minutes * 60 + 30)) +
                               " sine 440 vol 0.3 | pacat -d " + sink + " --latency-msec=20 --format=s16le --rate=48000 --channels=1";
    // In a process group of its own, ended by its id at the end.
    const pid_t playerGroup = ::fork();
    if (playerGroup == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", player.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    kelvoro::TListener listener;
    std::string problem;
    bool opened = false;
    for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        opened = listener.Open(sink + "_mic", problem);
    }
    if (!opened) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    // Passes of 7.8 s, one every 9 s (the game never starts the next response sooner), each a
    // few notes of A4.
    kelvoro::TPassNotes pass;
    for (int i = 0; i < 8; ++i) pass.Expected.push_back({69, 78, 1000.0 * i, 1000.0 * i + 800});
    pass.ListenLow = 48;
    pass.ListenHigh = 88;
    pass.TessituraLow = 49;
    pass.EndMs = 7800;
    int passes = 0;
    int verdicts = 0;
    Clock::time_point passEnded;
    std::vector<double> summaryMs;  // from the end of a pass to its summary
    listener.OnVerdict = [&](kelvoro::TListener&, const kelvoro::TNoteVerdict&) { ++verdicts; };
    listener.OnPassEnd = [&](kelvoro::TListener&, const kelvoro::TAnswerSummary&) {
        ++passes;
        summaryMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - passEnded).count());
    };
    std::string stopped;
    listener.OnStopped = [&](kelvoro::TListener&, const std::string& message) { stopped = message; };

    // Once the stream runs steadily, the frames are counted against the clock.
    const auto settle = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const auto start = Clock::now();
    const std::uint64_t framesAtStart = listener.CapturedFrames();
    const std::uint64_t droppedAtStart = listener.DroppedFrames();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    auto nextPass = start;
    while (Clock::now() < end && stopped.empty()) {
        if (Clock::now() >= nextPass) {
            if (listener.InPass()) listener.EndPass(Clock::now());
            listener.StartPass(pass, Clock::now(), 0);
            nextPass += std::chrono::seconds(9);
            if (nextPass - std::chrono::milliseconds(1200) > Clock::now()) {
                QTimer::singleShot(7800, [&listener, &passEnded] {
                    passEnded = Clock::now();
                    listener.EndPass(passEnded);
                });
            }
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double captured = static_cast<double>(listener.CapturedFrames() - framesAtStart) / listener.SampleRate();
    std::printf("%.1f s of wall time, %.3f s of audio captured (%+.3f s), %llu frames dropped by the "
                "ring, %d passes, %d verdicts%s%s\n",
                seconds, captured, captured - seconds,
                static_cast<unsigned long long>(listener.DroppedFrames() - droppedAtStart), passes,
                verdicts, stopped.empty() ? "" : ", stopped: ", stopped.c_str());
    std::sort(summaryMs.begin(), summaryMs.end());
    if (!summaryMs.empty()) {
        std::printf("summary after the end of the pass: p50 %.1f ms, max %.1f ms\n",
                    summaryMs[summaryMs.size() / 2], summaryMs.back());
    }
    listener.Close();
    if (playerGroup > 0) {
        ::kill(-playerGroup, SIGTERM);
        ::waitpid(playerGroup, nullptr, 0);
    }
    Run("pactl unload-module " + micModule);
    Run("pactl unload-module " + sinkModule);
    return 0;
}
