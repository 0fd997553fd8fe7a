#pragma once
// Multimedia services for tests: a clock and timer ticks the test drives, output devices that
// record every short message with the clock's time, devices that fail to open, optionally timed
// devices that keep what is sent ahead until the clock reaches it, and optional hooks to pass
// messages on to a real device. Not thread-safe: used from the test's thread only.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "playback/services.h"

namespace kelvoro {

struct TRecordedMessage {
    int Device = 0;
    std::uint32_t Time = 0;
    std::uint8_t Status = 0;
    std::uint8_t Data1 = 0;
    std::uint8_t Data2 = 0;
    // When it plays, in ns: its time when sent ahead to a timed device, else when sent.
    std::int64_t AtNs = 0;
    int Source = -1;  // the sending port of a message sent ahead, else -1
};

class TFakeServices : public TMultimediaServices {
  public:
    struct TDevice {
        std::string Name;
        int Technology = kModSoftwareSynth;
        bool FailsToOpen = false;
    };

    // Configuration, set by the test.
    std::vector<TDevice> Outputs{{"Fake Synth", kModSoftwareSynth, false}};
    std::vector<std::string> Inputs;
    int SmallestPeriod = 1;
    bool RefusePeriod = false;
    bool RefuseTimer = false;
    // When set, opened devices also pass every message to the device this returns for the id.
    std::function<std::unique_ptr<TMidiOutDevice>(int id)> Forward;
    // What SoundFontProblem() reports (the built-in synthesizer is always ready here).
    std::string SoundFontProblemText;
    // Devices opened from now on are timed: messages sent ahead wait in Pending until Deliver().
    bool TimedDevices = false;
    std::int64_t DeviceLatencyNs = 0;

    // What happened.
    std::uint32_t Now = 1000;
    std::vector<TRecordedMessage> Messages;
    // Sent ahead to timed devices and not yet played, in order of sending.
    std::vector<TRecordedMessage> Pending;
    std::vector<std::vector<std::uint8_t>> Prepared;  // programs asked for, as bank, program...
    int Opens = 0;
    int Closes = 0;
    int Resets = 0;
    int PeriodsHeld = 0;

    // Fires every live timer once, on the calling thread.
    void Tick() {
        std::vector<std::size_t> live;
        for (std::size_t i = 0; i < timers_.size(); ++i) {
            if (timers_[i].Live) live.push_back(i);
        }
        for (std::size_t i : live) {
            if (timers_[i].Live) timers_[i].Callback(timers_[i].Context);
        }
    }
    // Moves the clock on by step ms and ticks, until ms have passed; what was sent ahead plays
    // as the clock reaches it.
    void Run(int ms, int step = 4) {
        for (int done = 0; done < ms; done += step) {
            Now += static_cast<std::uint32_t>(step);
            Deliver();
            Tick();
        }
    }
    std::int64_t TimeNs() override { return static_cast<std::int64_t>(Now) * 1000000; }
    // Plays what was sent ahead for times up to the clock, by time, into Messages.
    void Deliver() {
        std::stable_sort(
            Pending.begin(), Pending.end(),
            [](const TRecordedMessage& a, const TRecordedMessage& b) { return a.AtNs < b.AtNs; });
        const std::int64_t now = TimeNs();
        auto due = std::find_if(Pending.begin(), Pending.end(),
                                [&](const TRecordedMessage& m) { return m.AtNs > now; });
        Messages.insert(Messages.end(), Pending.begin(), due);
        Pending.erase(Pending.begin(), due);
    }
    int LiveTimers() const {
        return static_cast<int>(
            std::count_if(timers_.begin(), timers_.end(), [](const TTimer& t) { return t.Live; }));
    }
    int TimerInterval() const {
        for (const TTimer& t : timers_) {
            if (t.Live) return t.Interval;
        }
        return 0;
    }
    // Messages of one kind (status high nibble, 0 for all) as (status, data1, data2) triples.
    std::vector<std::uint32_t> Sent(int kind = 0) const {
        std::vector<std::uint32_t> out;
        for (const TRecordedMessage& m : Messages) {
            if (kind == 0 || (m.Status >> 4) == kind)
                out.push_back(PackShortMsg(m.Status, m.Data1, m.Data2));
        }
        return out;
    }

    int MinTimerPeriod() override { return SmallestPeriod; }
    bool BeginTimerPeriod(int) override {
        if (RefusePeriod) return false;
        ++PeriodsHeld;
        return true;
    }
    void EndTimerPeriod(int) override { --PeriodsHeld; }
    TTimerHandle SetPeriodicTimer(int intervalMs, TTimerCallback callback, void* context) override {
        if (RefuseTimer) return 0;
        timers_.push_back({intervalMs, callback, context, true});
        return static_cast<TTimerHandle>(timers_.size());
    }
    void KillTimer(TTimerHandle handle) override {
        if (handle > 0 && handle <= static_cast<int>(timers_.size()))
            timers_[handle - 1].Live = false;
    }
    std::uint32_t TimeMs() override { return Now; }
    std::string SoundFontProblem() override { return SoundFontProblemText; }

    int MidiOutCount() override { return static_cast<int>(Outputs.size()); }
    bool MidiOutCaps(int id, std::string& name, int& technology) override {
        if (id < 0 || id >= MidiOutCount()) return false;
        name = Outputs[id].Name.substr(0, kMaxDeviceNameLength);
        technology = Outputs[id].Technology;
        return true;
    }
    int MidiInCount() override { return static_cast<int>(Inputs.size()); }
    bool MidiInCaps(int id, std::string& name) override {
        if (id < 0 || id >= MidiInCount()) return false;
        name = Inputs[id].substr(0, kMaxDeviceNameLength);
        return true;
    }
    std::unique_ptr<TMidiOutDevice> OpenMidiOut(int id) override {
        int index = id == kMidiMapper ? 0 : id;
        if (index < 0 || index >= MidiOutCount() || Outputs[index].FailsToOpen) return nullptr;
        ++Opens;
        return std::make_unique<TFakeDevice>(*this, id, Forward ? Forward(id) : nullptr,
                                             TimedDevices);
    }

  private:
    struct TTimer {
        int Interval;
        TTimerCallback Callback;
        void* Context;
        bool Live;
    };

    class TFakeDevice : public TMidiOutDevice {
      public:
        TFakeDevice(TFakeServices& owner, int id, std::unique_ptr<TMidiOutDevice> forward,
                    bool timed)
            : owner_(owner), id_(id), forward_(std::move(forward)), timed_(timed) {}
        ~TFakeDevice() override { ++owner_.Closes; }
        void ShortMsg(std::uint32_t message) override {
            owner_.Messages.push_back(Record(message, owner_.TimeNs(), -1));
            if (forward_) forward_->ShortMsg(message);
        }
        void Reset() override {
            ++owner_.Resets;
            std::erase_if(owner_.Pending, [&](const TRecordedMessage& m) { return Mine(m); });
            if (forward_) forward_->Reset();
        }
        bool Timed() const override { return timed_ || (forward_ && forward_->Timed()); }
        void ShortMsgAt(std::uint32_t message, std::int64_t atNs, int source) override {
            owner_.Pending.push_back(Record(message, atNs, source));
            if (forward_) forward_->ShortMsgAt(message, atNs, source);
        }
        void CancelPending(int source) override {
            auto& pending = owner_.Pending;
            for (auto it = pending.begin(); it != pending.end();) {
                if (!Mine(*it) || it->Source != source) {
                    ++it;
                    continue;
                }
                if ((it->Status & 0xF0) != 0x90 || it->Data2 == 0) {
                    TRecordedMessage now = *it;
                    now.AtNs = owner_.TimeNs();
                    owner_.Messages.push_back(now);
                }
                it = pending.erase(it);
            }
            if (forward_) forward_->CancelPending(source);
        }
        void Retime(int source, std::int64_t pivotNs, double factor) override {
            for (TRecordedMessage& m : owner_.Pending) {
                if (Mine(m) && m.Source == source && m.AtNs >= pivotNs)
                    m.AtNs = RetimedNs(m.AtNs, pivotNs, factor);
            }
            if (forward_) forward_->Retime(source, pivotNs, factor);
        }
        std::int64_t LatencyNs() const override {
            return forward_ ? forward_->LatencyNs() : owner_.DeviceLatencyNs;
        }
        void PreparePrograms(const std::vector<TProgramRef>& programs) override {
            std::vector<std::uint8_t> asked;
            for (const TProgramRef& p : programs) {
                asked.push_back(static_cast<std::uint8_t>(p.Bank));
                asked.push_back(static_cast<std::uint8_t>(p.Program));
            }
            owner_.Prepared.push_back(asked);
            if (forward_) forward_->PreparePrograms(programs);
        }

      private:
        TRecordedMessage Record(std::uint32_t message, std::int64_t atNs, int source) const {
            return {id_,
                    owner_.Now,
                    static_cast<std::uint8_t>(message & 0xFF),
                    static_cast<std::uint8_t>((message >> 8) & 0xFF),
                    static_cast<std::uint8_t>((message >> 16) & 0xFF),
                    atNs,
                    source};
        }
        bool Mine(const TRecordedMessage& m) const { return m.Device == id_; }

        TFakeServices& owner_;
        int id_;
        std::unique_ptr<TMidiOutDevice> forward_;
        bool timed_;
    };

    std::vector<TTimer> timers_;
};

}  // namespace kelvoro
