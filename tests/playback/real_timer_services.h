#pragma once
// Multimedia services for tests that need the real timer thread: the process's own timer and
// clock, and output devices that only count what they receive, from any thread.

#include <atomic>
#include <memory>
#include <string>

#include "playback/services.h"

namespace kelvoro {

// The process's real timer and clock; devices that only count what they receive, from any thread.
class TRealTimerServices : public TMultimediaServices {
  public:
    explicit TRealTimerServices(TMultimediaServices& real) : real_(real) {}

    int MinTimerPeriod() override { return real_.MinTimerPeriod(); }
    bool BeginTimerPeriod(int ms) override { return real_.BeginTimerPeriod(ms); }
    void EndTimerPeriod(int ms) override { real_.EndTimerPeriod(ms); }
    TTimerHandle SetPeriodicTimer(int intervalMs, TTimerCallback callback, void* context) override {
        return real_.SetPeriodicTimer(intervalMs, callback, context);
    }
    void KillTimer(TTimerHandle handle) override { real_.KillTimer(handle); }
    std::uint32_t TimeMs() override { return real_.TimeMs(); }
    std::int64_t TimeNs() override { return real_.TimeNs(); }
    int MidiOutCount() override { return 1; }
    bool MidiOutCaps(int, std::string& name, int& technology) override {
        name = "Counter";
        technology = kModSoftwareSynth;
        return true;
    }
    int MidiInCount() override { return 0; }
    bool MidiInCaps(int, std::string&) override { return false; }
    std::unique_ptr<TMidiOutDevice> OpenMidiOut(int) override {
        return std::make_unique<TCounter>(received_);
    }

    int Received() const { return received_.load(); }

  private:
    class TCounter : public TMidiOutDevice {
      public:
        explicit TCounter(std::atomic<int>& received) : received_(received) {}
        void ShortMsg(std::uint32_t) override { received_.fetch_add(1); }
        void Reset() override {}

      private:
        std::atomic<int>& received_;
    };

    TMultimediaServices& real_;
    std::atomic<int> received_{0};
};

}  // namespace kelvoro
