#pragma once
// MIDI output ports. Many ports may name one device; they share one open device handle held by a
// TPhysicalOutputPort, opened when the first port becomes active and closed when the last leaves.
// A port counts the notes it started so that it can silence exactly those; the shared object
// remembers each channel's program and controller values.
// Thread-safety: activation and PortId on one thread at a time (the window thread; the player and
// the track outputs keep ticks out meanwhile). SendEvent, AllNotesOff, ResetControllers and
// SetPatch may run on the window thread and the timer thread at once: counts and remembered values
// are atomics, and sending takes no lock and allocates nothing.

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

    int portId_ = 0;
    int sysexLatency_ = kDefaultSysexLatency;
    std::atomic<TPhysicalOutputPort*> physical_{nullptr};
    int slot_ = -1;
    std::array<std::atomic<std::int32_t>, 16 * 128> counts_{};
};

// Open devices of the process, for tests: how many shared objects are open now.
int OpenPhysicalPortCount();

}  // namespace kelvoro
