// The microphone path for real: a PulseAudio server of the test's own (scripts/test_pulse.sh,
// started by test.sh) with null sinks; a rendered answer played into a sink while the listener
// captures its monitor through Qt Multimedia; calibration against a loopback that adds 120 ms;
// a microphone that goes away during a pass. Skipped when no such server is reachable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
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
class TSoundSource : public QIODevice {
  public:
    bool isSequential() const override { return true; }
    void Click() { click_.store(true); }
    void Play(const std::vector<float>* samples) {
        samples_ = samples;
        at_ = 0;
        playing_.store(true);
    }
    bool Playing() const { return playing_.load(); }

    qint64 Generate(char* data, qint64 maxSize) { return readData(data, maxSize); }

  protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 frames = std::min<qint64>(maxSize / 2, kRate / 100);
        auto* out = reinterpret_cast<std::int16_t*>(data);
        for (qint64 i = 0; i < frames; ++i) out[i] = 0;
        if (click_.exchange(false)) {
            // A 2 ms burst: sharp enough to place to a fraction of a millisecond.
            for (qint64 i = 0; i < std::min<qint64>(frames, 96); ++i)
                out[i] = static_cast<std::int16_t>((i % 8 < 4 ? 1 : -1) * 20000);
        }
        if (playing_.load() && samples_ != nullptr) {
            for (qint64 i = 0; i < frames && at_ < samples_->size(); ++i, ++at_)
                out[i] = static_cast<std::int16_t>(std::clamp((*samples_)[at_], -1.0f, 1.0f) * 32000);
            if (at_ >= samples_->size()) playing_.store(false);
        }
        return frames * 2;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    std::atomic<bool> click_{false};
    std::atomic<bool> playing_{false};
    const std::vector<float>* samples_ = nullptr;
    std::size_t at_ = 0;
};

// A sound source playing into one sink of the test server.
class TPlayer {
  public:
    explicit TPlayer(const std::string& sink) {
        QAudioDevice device;
        for (const QAudioDevice& d : QMediaDevices::audioOutputs()) {
            if (d.id().toStdString() == sink) device = d;
        }
        QAudioFormat format;
        format.setSampleRate(kRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        found_ = !device.isNull();
        sink_ = std::make_unique<QAudioSink>(device, format);
        sink_->setBufferSize(format.bytesForDuration(30000));
        source_.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        // Pushed a period at a time whenever the sink has room: it never runs dry.
        out_ = sink_->start();
        feeder_.setInterval(5);
        QObject::connect(&feeder_, &QTimer::timeout, [this] {
            if (out_ == nullptr) return;
            char chunk[2 * kRate / 100];
            while (sink_->bytesFree() >= static_cast<qsizetype>(sizeof chunk)) {
                const qint64 n = source_.Generate(chunk, sizeof chunk);
                out_->write(chunk, n);
            }
        });
        feeder_.start();
    }
    ~TPlayer() { sink_->stop(); }
    TSoundSource& Source() { return source_; }
    bool Found() const { return found_; }
    bool Running() const { return sink_->state() == QAudio::ActiveState || sink_->state() == QAudio::IdleState; }

  private:
    TSoundSource source_;
    std::unique_ptr<QAudioSink> sink_;
    bool found_ = false;
    QIODevice* out_ = nullptr;
    QTimer feeder_;
};

class ListenCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        if (!PulseReachable()) GTEST_SKIP() << "no PulseAudio test server (PULSE_SERVER)";
    }

    // Calibrates listener with clicks from player; the round trip, or a failure.
    static std::optional<TRoundTrip> Calibrate(TListener& listener, TPlayer& player) {
        bool done = false;
        std::optional<TRoundTrip> result;
        listener.OnCalibrated = [&](TListener&, const std::optional<TRoundTrip>& roundTrip, const std::string&) {
            result = roundTrip;
            done = true;
        };
        listener.Calibrate([&player] { player.Source().Click(); }, 0.0);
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
    const std::optional<TRoundTrip> roundTrip = Calibrate(listener, player);
    ASSERT_TRUE(roundTrip.has_value()) << listener.CapturedFrames() << " frames, loudest " << loudest << " dB, player " << player.Running() << player.Found();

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

TEST_F(ListenCapture, CalibrationFindsALoopbacksAddedLatency) {
    const std::string direct = SinkName("direct");
    const std::string delayed = SinkName("delayed");
    std::unique_ptr<TPulseModule> a = NullSink(direct);
    std::unique_ptr<TPulseModule> b = NullSink(delayed);
    std::unique_ptr<TPulseModule> nearMic = Microphone(direct);
    std::unique_ptr<TPulseModule> farMic = Microphone(delayed);
    ASSERT_TRUE(a->Loaded() && b->Loaded() && nearMic->Loaded() && farMic->Loaded());
    TPulseModule loopback("module-loopback source=" + direct + ".monitor sink=" + delayed +
                          " latency_msec=120 adjust_time=0");
    ASSERT_TRUE(loopback.Loaded());
    ASSERT_TRUE(WaitFor([&] { return AudioInputs().size() >= 2; }, 3000));

    TPlayer player(direct);
    std::string problem;
    TListener straight;
    ASSERT_TRUE(straight.Open(direct + "_mic", problem)) << problem;
    const std::optional<TRoundTrip> near = Calibrate(straight, player);
    straight.Close();
    TListener through;
    ASSERT_TRUE(through.Open(delayed + "_mic", problem)) << problem;
    const std::optional<TRoundTrip> far = Calibrate(through, player);
    ASSERT_TRUE(near && far);
    EXPECT_NEAR(far->Ms - near->Ms, 120.0, 5.0) << "direct " << near->Ms << " ms, looped " << far->Ms << " ms";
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
    microphone->Unload();
    ASSERT_TRUE(WaitFor([&] { return !stopped.empty(); }, 5000));
    EXPECT_NE(stopped.find(sink), std::string::npos) << stopped;
    EXPECT_FALSE(listener.IsOpen());
    // Whatever the game does next is harmless.
    listener.EndPass(Clock::now());
    listener.StartPass(notes, Clock::now(), 0);
}

}  // namespace
}  // namespace kelvoro::test
