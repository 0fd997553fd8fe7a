#pragma once
// The microphone at the game's side. Qt Multimedia captures on a thread of its own; its buffers
// go through a fixed lock-free ring to an analysis thread, which runs the answer analysis during
// response passes, measures the input level all the time, and records what calibration needs.
// What it finds comes back to the window thread through a second lock-free ring and one queued
// wake, as the notifications below. The capture thread never locks or allocates per buffer; the
// window thread never waits for the analysis.
// Thread-safety: every method and notification on the window thread (the one that made it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listen/answer_analysis.h"
#include "listen/calibration.h"

class QObject;
class QMediaDevices;
class QTimer;

namespace kelvoro {

using TListenClock = std::chrono::steady_clock;

struct TAudioInput {
    std::string Id;    // the audio system's name of the input
    std::string Name;  // what the user sees and the settings remember
};

// The machine's audio inputs, the default first; empty when there is none. Needs a Qt
// application object.
std::vector<TAudioInput> AudioInputs();

class TListener {
  public:
    // Needs a Qt application object.
    TListener();
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    // Starts capturing from the input of that name (or id); false with a translated message when
    // there is no such input or it cannot be opened. The level notifications start at once.
    bool Open(const std::string& input, std::string& problem);
    void Close();
    bool IsOpen() const;
    const std::string& InputName() const { return inputName_; }
    int SampleRate() const { return sampleRate_; }

    void SetStrictness(TStrictness strictness) { strictness_ = strictness; }
    TStrictness Strictness() const { return strictness_; }
    // What calibration measured beyond the synthesizer's output latency: the room and the input.
    void SetInputLatencyMs(double ms) { inputLatencyMs_ = ms; }
    double InputLatencyMs() const { return inputLatencyMs_; }

    // The game: a response pass whose first tick was sent at firstTick, through a synthesizer that
    // sounds outputLatencyMs later. Returns at once; verdicts follow as the notes' times pass.
    void StartPass(TPassNotes notes, TListenClock::time_point firstTick, double outputLatencyMs);
    // The pass's last tick was sent at lastTick; OnPassEnd follows once the sound sent until then
    // has been heard. A pass not ended is dropped by the next StartPass.
    void EndPass(TListenClock::time_point lastTick);
    bool InPass() const { return inPass_; }

    // The last finished pass (nullptr before any): verdicts, heard notes, the frames for the
    // pitch picture; and what the microphone heard during it, for "Save my answer".
    const TAnswerAnalysis* LastPass() const { return lastPass_.get(); }
    const std::vector<float>& LastAnswer() const { return lastAnswer_; }
    bool SaveLastAnswer(const std::string& path, std::string& problem) const;

    // Plays clicks by calling sendClick (which sends them to the game's output) and hears them;
    // OnCalibrated reports the round trip and keeps its part beyond outputLatencyMs.
    void Calibrate(std::function<void()> sendClick, double outputLatencyMs, int clicks = 6,
                   int intervalMs = 400);
    bool Calibrating() const { return calibrating_; }

    // Frames captured and frames the ring had no room for, since Open.
    std::uint64_t CapturedFrames() const;
    std::uint64_t DroppedFrames() const;

    std::function<void(TListener& sender, const TNoteVerdict& verdict)> OnVerdict;
    std::function<void(TListener& sender, const TAnswerSummary& summary)> OnPassEnd;
    std::function<void(TListener& sender, float levelDb)> OnLevel;  // about 20 times a second
    // The input went away or failed: listening is off; message is translated.
    std::function<void(TListener& sender, const std::string& message)> OnStopped;
    std::function<void(TListener& sender, const std::optional<TRoundTrip>& roundTrip,
                       const std::string& problem)>
        OnCalibrated;

    struct TShared;

  private:
    void Drain();
    void Stop(const std::string& message);
    void FinishCalibration();

    std::shared_ptr<TShared> shared_;
    // On the window thread for the listener's whole life: the wakes are delivered to it, and the
    // input in use is watched from it (never deleted from inside its own notifications).
    std::unique_ptr<QObject> windowSide_;
    std::unique_ptr<QMediaDevices> devices_;
    std::unique_ptr<QTimer> watch_;
    std::string inputName_;
    std::string inputId_;
    int sampleRate_ = 0;
    TStrictness strictness_ = stEasy;
    double inputLatencyMs_ = 0;
    bool inPass_ = false;
    double passLatencyMs_ = 0;
    TListenClock::time_point calibrationStart_;
    bool calibrating_ = false;
    std::vector<TListenClock::time_point> clicksSent_;
    double calibrationOutputMs_ = 0;
    std::unique_ptr<TAnswerAnalysis> lastPass_;
    std::vector<float> lastAnswer_;
};

}  // namespace kelvoro
