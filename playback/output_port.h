#pragma once
// MIDI output ports. Many ports may name one device; they share one open device handle held by a
// TPhysicalOutputPort, opened when the first port becomes active and closed when the last leaves.
// A port counts the notes it started so that it can silence exactly those; the shared object
// remembers each channel's program and controller values.
// Thread-safety: activation and PortId on one thread at a time (the window thread; the player and
// the track outputs keep ticks out meanwhile). SendEvent, AllNotesOff, ResetControllers and
// SetPatch may run on the window thread and the timer thread at once: counts and remembered values
// are atomics, and sending takes no lock and allocates nothing. ScheduleEvent, CancelPending and
// Retime run under the process's tick guard.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "midi/midi_data.h"
#include "playback/services.h"

namespace kelvoro {

class EMidiOutputPort : public Exception {
  public:
    using Exception::Exception;
};

// Device notifications passed to TMidiOutputPort::DeviceNotify.
constexpr std::uint32_t kMomOpen = 0x3C7;
constexpr std::uint32_t kMomClose = 0x3C8;
constexpr std::uint32_t kMomDone = 0x3C9;

// The value every controller has after a device opens, and that ResetControllers puts back.
extern const std::array<std::uint8_t, 128> DefaultControllerValues;

class TMidiOutputPort;

class TPhysicalOutputPort {
  public:
    TPhysicalOutputPort(int deviceId, int listIndex);
    TPhysicalOutputPort(const TPhysicalOutputPort&) = delete;
    TPhysicalOutputPort& operator=(const TPhysicalOutputPort&) = delete;

    TMidiOutDevice* Handle() const { return handle_.get(); }
    int DeviceId() const { return deviceId_; }
    int ListIndex() const { return listIndex_; }

    std::uint8_t Program(int channel) const {
        return programs_[Index(channel)].load(std::memory_order_relaxed);
    }
    void RememberProgram(int channel, std::uint8_t program) {
        programs_[Index(channel)].store(program, std::memory_order_relaxed);
    }
    std::uint8_t Controller(int channel, int controller) const {
        return controllers_[Index(channel)][static_cast<std::size_t>(controller) & 0x7F].load(
            std::memory_order_relaxed);
    }
    void RememberController(int channel, int controller, std::uint8_t value) {
        controllers_[Index(channel)][static_cast<std::size_t>(controller) & 0x7F].store(
            value, std::memory_order_relaxed);
    }

  private:
    friend class TMidiOutputPort;
    static std::size_t Index(int value) { return static_cast<std::size_t>(value) & 0x0F; }

    std::unique_ptr<TMidiOutDevice> handle_;
    int deviceId_;
    int listIndex_;
    std::vector<TMidiOutputPort*> users_;  // slots; a leaving port empties its slot
    std::array<std::atomic<std::uint8_t>, 16> programs_{};
    std::array<std::array<std::atomic<std::uint8_t>, 128>, 16> controllers_{};
};

class TMidiOutputPort {
  public:
    static constexpr int kDefaultSysexLatency = 50;

    TMidiOutputPort();
    virtual ~TMidiOutputPort();
    TMidiOutputPort(const TMidiOutputPort&) = delete;
    TMidiOutputPort& operator=(const TMidiOutputPort&) = delete;

    int PortId() const { return portId_; }
    void SetPortId(int id);
    bool Active() const { return physical_.load(std::memory_order_acquire) != nullptr; }
    // Raises EMidiOutputPort "Unable to open port" when the device cannot be opened.
    void SetActive(bool active);
    int SysexLatency() const { return sysexLatency_; }
    void SetSysexLatency(int ms) { sysexLatency_ = ms; }

    void SendEvent(const TEventData& data) { SendEvent(data.Status, data.Data1, data.Data2); }
    void SendEvent(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    // Whether the device takes events ahead of their time (ScheduleEvent).
    bool Timed() const;
    // Sends the event to play at atNs on the services' clock; counted and remembered at once, as
    // SendEvent does. On an untimed device it plays at once.
    void ScheduleEvent(const TEventData& data, std::int64_t atNs);
    // The events this port scheduled and that are still pending: note-ons dropped, the rest at
    // once. AllNotesOff does this first.
    void CancelPending();
    // The port's pending events from pivotNs on are stretched by factor (a change of tempo).
    void Retime(std::int64_t pivotNs, double factor);
    // From an event's time to its sound on the device; 0 while inactive.
    std::int64_t LatencyNs() const;
    // Loads the device's presets for these program changes, off the audio thread, and returns
    // once they are loaded (the built-in synthesizer; other devices return at once).
    void PreparePrograms(const std::vector<TProgramRef>& programs);
    void AllNotesOff();
    void ResetControllers();
    void SetPatch(int patch, int channel);

    // Notes this port has started and not yet ended.
    int NoteCount(int channel, int note) const;
    // The shared device object while active, else nullptr.
    TPhysicalOutputPort* Physical() const { return physical_.load(std::memory_order_acquire); }

    virtual void DeviceNotify(std::uint32_t message, std::uintptr_t param1, std::uintptr_t param2);

  private:
    void Activate();
    void Deactivate();
    // Counts notes and remembers controllers and programs of an event handed to the device.
    void Account(TPhysicalOutputPort& device, std::uint8_t status, std::uint8_t data1,
                 std::uint8_t data2);

    int portId_ = 0;
    int sysexLatency_ = kDefaultSysexLatency;
    std::atomic<TPhysicalOutputPort*> physical_{nullptr};
    int slot_ = -1;
    std::array<std::atomic<std::int32_t>, 16 * 128> counts_{};
};

// Open devices of the process, for tests: how many shared objects are open now.
int OpenPhysicalPortCount();

}  // namespace kelvoro
