// The microphone path for real: a PulseAudio server of the test's own (scripts/test_pulse.sh,
// started by test.sh) with null sinks; a rendered answer played into a sink while the listener
// captures its monitor through Qt Multimedia; calibration against a path that adds 120 ms;
// a microphone that goes away during a pass. Skipped when no such server is reachable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QCoreApplication>
#include <QMediaDevices>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "listen/listener.h"
#include "listen/wav_file.h"
#include "tests/listen/answer_renders.h"

namespace kelvoro::test {
namespace {

constexpr int kRate = 48000;
using Clock = std::chrono::steady_clock;

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "test_listen_capture";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool PulseReachable() {
    return std::getenv("PULSE_SERVER") != nullptr && std::system("pactl info > /dev/null 2>&1") == 0;
}

// A module of the test server, unloaded when the test is done with it.
class TPulseModule {
  public:
    explicit TPulseModule(const std::string& arguments)
        : index_(Output("pactl load-module " + arguments + " 2>/dev/null")) {}
    ~TPulseModule() { Unload(); }
    TPulseModule(const TPulseModule&) = delete;
    TPulseModule& operator=(const TPulseModule&) = delete;
    bool Loaded() const { return !index_.empty(); }
    void Unload() {
        if (!index_.empty()) std::system(("pactl unload-module " + index_ + " > /dev/null 2>&1").c_str());
        index_.clear();
    }

  private:
    std::string index_;
};

std::string SinkName(const std::string& what) {
    return "kelvoro_" + what + "_" + std::to_string(::getpid());
}

std::unique_ptr<TPulseModule> NullSink(const std::string& name) {
    return std::make_unique<TPulseModule>("module-null-sink sink_name=" + name +
                                          " rate=48000 channels=1");
}

// Qt lists no monitor sources: the microphone is a plain source made from the sink's monitor.
std::unique_ptr<TPulseModule> Microphone(const std::string& sink) {
    return std::make_unique<TPulseModule>("module-remap-source master=" + sink +
                                          ".monitor source_name=" + sink + "_mic");
}

// Runs the event loop until done() or the timeout.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Feeds a sink without pause: silence, a click when asked, the answer when asked. The stream runs
// all along, so its latency stays the same from one sound to the next.
class TSoundSource {
  public:
    // Sounds are placed on the stream's frames by the clock, from an anchor taken once the stream
    // runs steadily, a lead ahead of what the feeding thread has written: the stream runs at the
    // sink's pace, so each sound reaches the sink the same time after it was asked for.
    static constexpr double kLeadMs = 100;

    void Anchor() {
        anchorTime_ = Clock::now();
        anchorFrame_.store(written_.load() + static_cast<std::int64_t>(kLeadMs * kRate / 1000));
    }
    void Click(double extraDelayMs = 0) { clickAt_.store(FrameFor(extraDelayMs)); }
    void Play(const std::vector<float>* samples) {
        samples_ = samples;
        playAt_.store(FrameFor(0));
    }
    bool Playing() const { return playAt_.load() >= 0 && !done_.load(); }

    // The feeding thread: the next frames.
    std::size_t Generate(std::int16_t* out, std::size_t frames) {
        std::int64_t frame = written_.load();
        for (std::size_t i = 0; i < frames; ++i, ++frame) {
            float sample = 0;
            const std::int64_t click = clickAt_.load();
            // A 2 ms burst: sharp enough to place to a fraction of a millisecond.
            if (click >= 0 && frame >= click && frame < click + 96)
                sample = (frame - click) % 8 < 4 ? 0.6f : -0.6f;
            const std::int64_t play = playAt_.load();
            if (play >= 0 && frame >= play && samples_ != nullptr) {
                const auto at = static_cast<std::size_t>(frame - play);
                if (at < samples_->size())
                    sample += (*samples_)[at];
                else
                    done_.store(true);
            }
            out[i] = static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32000);
        }
        written_.store(frame);
        return frames;
    }

  private:
    std::int64_t FrameFor(double extraDelayMs) const {
        const double since = std::chrono::duration<double, std::milli>(Clock::now() - anchorTime_).count();
        return anchorFrame_.load() + static_cast<std::int64_t>((since + extraDelayMs) * kRate / 1000);
    }

    Clock::time_point anchorTime_ = Clock::now();
    std::atomic<std::int64_t> anchorFrame_{0};
    std::atomic<std::int64_t> written_{0};
    std::atomic<std::int64_t> clickAt_{-1};
    std::atomic<std::int64_t> playAt_{-1};
    std::atomic<bool> done_{false};
    const std::vector<float>* samples_ = nullptr;
};

// A sound source playing into one sink of the test server: pacat reads it from a pipe that a
// thread of ours feeds in real time, a millisecond at a time.
class TPlayer {
  public:
    explicit TPlayer(const std::string& sink) {
        int pipe[2];
        if (::pipe(pipe) != 0) return;
        ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);  // a short queue, the same length all along
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipe[0], 0);
            ::close(pipe[0]);
            ::close(pipe[1]);
            ::execlp("pacat", "pacat", "--playback", "-d", sink.c_str(), "--latency-msec=40",
                     "--format=s16le", "--rate=48000", "--channels=1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe[0]);
        fd_ = pipe[1];
        feeder_ = std::thread([this] {
            // A millisecond a write, each at its time: the pipe never fills, so a sound written
            // now plays after the same short delay every time.
            std::int16_t chunk[kRate / 1000];
            const auto start = Clock::now();
            for (std::int64_t written = 0; !stop_.load();) {
                const std::size_t n = source_.Generate(chunk, std::size(chunk));
                if (::write(fd_, chunk, n * 2) != static_cast<ssize_t>(n * 2)) break;
                written += static_cast<std::int64_t>(n);
                // A little ahead of the clock, so the player never runs dry on a busy machine.
                std::this_thread::sleep_until(start + std::chrono::microseconds(written * 1000000 / kRate) -
                                              std::chrono::milliseconds(50));
            }
        });
    }
    ~TPlayer() {
        stop_.store(true);
        if (fd_ >= 0) ::close(fd_);
        if (feeder_.joinable()) feeder_.join();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TPlayer(const TPlayer&) = delete;
    TPlayer& operator=(const TPlayer&) = delete;
    TSoundSource& Source() { return source_; }
    void Anchor() {
        source_.Anchor();
        anchored_ = true;
    }
    bool Anchored() const { return anchored_; }
    bool Running() const { return pid_ > 0 && fd_ >= 0; }

  private:
    TSoundSource source_;
    int fd_ = -1;
    pid_t pid_ = -1;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
    bool anchored_ = false;
};

class ListenCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        if (!PulseReachable()) GTEST_SKIP() << "no PulseAudio test server (PULSE_SERVER)";
    }

    // Calibrates listener with clicks from player; the round trip, or a failure. The audio system
    // settles its latencies in the first seconds of a stream: the game's microphone is opened long
    // before anyone calibrates.
    static std::optional<TRoundTrip> Calibrate(TListener& listener, TPlayer& player, double addedMs = 0) {
        if (!player.Anchored()) {
            const auto settled = Clock::now() + std::chrono::milliseconds(4500);
            WaitFor([&] { return Clock::now() > settled; }, 5000);
            player.Anchor();
        }
        bool done = false;
        std::optional<TRoundTrip> result;
        listener.OnCalibrated = [&](TListener&, const std::optional<TRoundTrip>& roundTrip, const std::string&) {
            result = roundTrip;
            done = true;
        };
        listener.Calibrate([&player, addedMs] { player.Source().Click(addedMs); }, 0.0);
        EXPECT_TRUE(WaitFor([&] { return done; }, 15000));
        return result;
    }
};

TEST_F(ListenCapture, HearsARenderedAnswerThroughTheMonitorAndJudgesEachNote) {
    const TRenderTools tools = TRenderTools::Find(KELVORO_RENDER_CACHE);
    if (!tools.Usable() || TestSoundFonts().empty()) GTEST_SKIP() << "fluidsynth, sox or a soundfont missing";
    const std::string sink = SinkName("answer");
    std::unique_ptr<TPulseModule> module = NullSink(sink);
    std::unique_ptr<TPulseModule> microphone = Microphone(sink);
    ASSERT_TRUE(module->Loaded() && microphone->Loaded());
    ASSERT_TRUE(WaitFor([&] { return !AudioInputs().empty(); }, 3000));

    const std::vector<TTestRiff> riffs = StarterRiffs(KELVORO_STARTER_COLLECTION, 6);
    ASSERT_FALSE(riffs.empty());
    const TTestRiff& riff = riffs[2];
    THumanTouch touch{30, 15, false, true, true, false, 7};
    const TPerformance performance = Perform(riff.Pass, touch);
    const std::string wav = RenderAnswer(tools, riff, performance, TestSoundFonts().front(), rmClean);
    ASSERT_FALSE(wav.empty());
    const std::vector<float> answer = ReadWavFile(wav).Samples;

    TPlayer player(sink);
    TListener listener;
    std::string problem;
    ASSERT_TRUE(listener.Open(sink + "_mic", problem)) << problem;
    float loudest = -200;
    listener.OnLevel = [&](TListener&, float db) { loudest = std::max(loudest, db); };
    const auto calibrating = Clock::now();
    const std::optional<TRoundTrip> roundTrip = Calibrate(listener, player);
    std::fprintf(stderr, "calibration took %.0f ms, %llu frames\n", std::chrono::duration<double, std::milli>(Clock::now() - calibrating).count(), (unsigned long long)listener.CapturedFrames());
    ASSERT_TRUE(roundTrip.has_value()) << listener.CapturedFrames() << " frames, loudest " << loudest << " dB, player " << player.Running();

    std::vector<TNoteVerdict> live;
    std::optional<TAnswerSummary> summary;
    listener.OnVerdict = [&](TListener&, const TNoteVerdict& v) { live.push_back(v); };
    listener.OnPassEnd = [&](TListener&, const TAnswerSummary& s) { summary = s; };
    const auto start = Clock::now();
    player.Source().Play(&answer);
    listener.StartPass(riff.Pass, start, 0.0);
    ASSERT_TRUE(WaitFor([&] { return !player.Source().Playing(); }, 30000));
    listener.EndPass(Clock::now());
    ASSERT_TRUE(WaitFor([&] { return summary.has_value(); }, 5000));

    // Every note judged live, in order, and judged as it was played.
    ASSERT_EQ(live.size(), riff.Pass.Expected.size());
    int agreeing = 0;
    for (const TNoteVerdict& verdict : live) {
        agreeing += verdict.Verdict == performance.Expected[static_cast<std::size_t>(verdict.Index)];
    }
    EXPECT_GE(agreeing, static_cast<int>(live.size()) - 1) << "of " << live.size();
    EXPECT_EQ(summary->Notes, static_cast<int>(live.size()));
    EXPECT_EQ(listener.DroppedFrames(), 0u);
    ASSERT_NE(listener.LastPass(), nullptr);
    EXPECT_FALSE(listener.LastAnswer().empty());
}

// The same path once as it is and once with 120 ms more between each click and the sink: the
// difference of the two round trips is those 120 ms.
TEST_F(ListenCapture, CalibrationFindsALatencyAddedOnTheWay) {
    const std::string sink = SinkName("latency");
    std::unique_ptr<TPulseModule> module = NullSink(sink);
    std::unique_ptr<TPulseModule> microphone = Microphone(sink);
    ASSERT_TRUE(module->Loaded() && microphone->Loaded());
    ASSERT_TRUE(WaitFor([&] { return !AudioInputs().empty(); }, 3000));
    TPlayer player(sink);
    TListener listener;
    std::string problem;
    ASSERT_TRUE(listener.Open(sink + "_mic", problem)) << problem;
    const std::optional<TRoundTrip> near = Calibrate(listener, player);
    const std::optional<TRoundTrip> far = Calibrate(listener, player, 120);
    ASSERT_TRUE(near && far);
    EXPECT_NEAR(far->Ms - near->Ms, 120.0, 5.0) << "direct " << near->Ms << " ms, delayed " << far->Ms << " ms";
    EXPECT_LT(near->SpreadMs, 10.0);
}

TEST_F(ListenCapture, AMicrophoneUnpluggedDuringAPassStopsTheListeningWithAMessage) {
    const std::string sink = SinkName("unplugged");
    std::unique_ptr<TPulseModule> module = NullSink(sink);
    std::unique_ptr<TPulseModule> microphone = Microphone(sink);
    ASSERT_TRUE(module->Loaded() && microphone->Loaded());
    ASSERT_TRUE(WaitFor([&] { return !AudioInputs().empty(); }, 3000));
    TListener listener;
    std::string problem;
    ASSERT_TRUE(listener.Open(sink + "_mic", problem)) << problem;
    std::string stopped;
    listener.OnStopped = [&](TListener&, const std::string& message) { stopped = message; };
    TPassNotes notes;
    notes.Expected.push_back({61, 70, 0, 400});
    notes.EndMs = 400;
    listener.StartPass(notes, Clock::now(), 0);
    const std::string name = listener.InputName();
    microphone->Unload();
    ASSERT_TRUE(WaitFor([&] { return !stopped.empty(); }, 5000));
    EXPECT_NE(stopped.find(name), std::string::npos) << stopped;
    EXPECT_FALSE(listener.IsOpen());
    // Whatever the game does next is harmless.
    listener.EndPass(Clock::now());
    listener.StartPass(notes, Clock::now(), 0);
}

}  // namespace
}  // namespace kelvoro::test
