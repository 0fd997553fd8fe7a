/*
 * Connects ports to shared output devices and sends MIDI channel messages through them. Activate
 * joins a device that is already open or opens one, and stores it in physical_; the sending
 * methods load that pointer and do nothing while it is null. A sent or scheduled event also passes
 * through Account, whose note counts and remembered values tell AllNotesOff, ResetControllers and
 * SetPatch what still has to be sent. Deactivate silences first, then leaves the device and closes
 * it after its last user. The device list is guarded by its lock, while sending relies on atomics.
 */
#include "playback/output_port.h"

#include "base/i18n.h"
#include "base/mutex.h"

namespace kelvoro {
namespace {

constexpr std::array<std::uint8_t, 128> MakeDefaultControllers() {
    std::array<std::uint8_t, 128> values{};
    values[7] = 90;    // volume
    values[10] = 64;   // pan
    values[11] = 127;  // expression
    values[91] = 40;   // reverb depth
    return values;
}

// The process's open devices. Slots are emptied, never removed, so a device's index stays valid;
// the list is cleared when its last slot empties. Changed only by activation and deactivation.
struct TOpenDevices {
    // At program end the devices still open are silenced before they close.
    ~TOpenDevices() {
        for (auto& device : Slots) {
            if (device && device->Handle() != nullptr) device->Handle()->Reset();
        }
    }
    TMutex Lock;
    std::vector<std::unique_ptr<TPhysicalOutputPort>> Slots GUARDED_BY(Lock);
};

TOpenDevices& OpenDevices() {
    static TOpenDevices devices;
    return devices;
}

// Maps a channel and note to one of 2048 counters: channel 3, note 60 gives 3 * 128 + 60 = 444.
// The masks keep the index in range for any input.
constexpr std::size_t CountIndex(int channel, int note) {
    return static_cast<std::size_t>(channel & 0x0F) * 128 + static_cast<std::size_t>(note & 0x7F);
}

}  // namespace

const std::array<std::uint8_t, 128> DefaultControllerValues = MakeDefaultControllers();

TPhysicalOutputPort::TPhysicalOutputPort(int deviceId, int listIndex)
    : deviceId_(deviceId), listIndex_(listIndex) {
    // Nothing is sent here: the object only assumes that a newly opened device holds the defaults,
    // so ResetControllers later sends just the values that differ from them.
    for (auto& channel : controllers_) {
        for (std::size_t c = 0; c < channel.size(); ++c) {
            channel[c].store(DefaultControllerValues[c], std::memory_order_relaxed);
        }
    }
}

int OpenPhysicalPortCount() {
    TOpenDevices& devices = OpenDevices();
    TMutexLock lock(devices.Lock);
    int count = 0;
    for (const auto& slot : devices.Slots) count += slot ? 1 : 0;
    return count;
}

TMidiOutputPort::TMidiOutputPort() = default;

TMidiOutputPort::~TMidiOutputPort() {
    // Long-message buffers are never handed to a device here, so there is nothing to wait for: no
    // SysexLatency pause, which would stall the window for every track of a song.
    Deactivate();
}

// An active port moves to the new device at once. If that device cannot be opened, Activate throws
// with the new id already stored and the port left inactive.
void TMidiOutputPort::SetPortId(int id) {
    if (id == portId_) return;
    const bool wasActive = Active();
    Deactivate();
    portId_ = id;
    if (wasActive) Activate();
}

void TMidiOutputPort::SetActive(bool active) {
    if (active == Active()) return;
    if (active) {
        Activate();
    } else {
        Deactivate();
    }
}

void TMidiOutputPort::Activate() {
    // The services first: statics end in reverse order, so open devices close before the services.
    TMultimediaServices& services = MultimediaServices();
    TOpenDevices& devices = OpenDevices();
    TMutexLock lock(devices.Lock);
    for (const auto& device : devices.Slots) {
        if (!device || device->deviceId_ != portId_) continue;
        auto& users = device->users_;
        // The first slot emptied by a departed port is reused. The slot number tags this port's
        // scheduled events, so Deactivate cancels them before giving the slot up and a successor
        // does not inherit them.
        std::size_t slot = 0;
        while (slot < users.size() && users[slot] != nullptr) ++slot;
        if (slot == users.size()) users.push_back(nullptr);
        users[slot] = this;
        slot_ = static_cast<int>(slot);
        // Release pairs with the acquire loads elsewhere: a thread that sees the pointer also sees
        // the finished device object.
        physical_.store(device.get(), std::memory_order_release);
        return;
    }
    const int index = static_cast<int>(devices.Slots.size());
    // The device enters the list only after opening has succeeded, so a failure destroys it here
    // and leaves physical_ null.
    auto device = std::make_unique<TPhysicalOutputPort>(portId_, index);
    device->handle_ = services.OpenMidiOut(portId_);
    if (!device->handle_) {
        bool anyOpen = false;
        for (const auto& slot : devices.Slots) anyOpen = anyOpen || slot;
        if (!anyOpen) devices.Slots.clear();
        throw EMidiOutputPort(_("Unable to open port"));
    }
    device->users_.push_back(this);
    slot_ = 0;
    physical_.store(device.get(), std::memory_order_release);
    devices.Slots.push_back(std::move(device));
    // The notification runs without the lock, so an override may call functions that take it, such
    // as OpenPhysicalPortCount. A port that joined an open device returned earlier and gets no
    // such call.
    lock.Unlock();
    DeviceNotify(kMomOpen, 0, 0);
}

void TMidiOutputPort::Deactivate() {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device == nullptr) return;
    // Both calls send through physical_, so they have to come before it is set to null; the first
    // one also cancels pending events while slot_ is still valid.
    AllNotesOff();
    ResetControllers();
    TOpenDevices& devices = OpenDevices();
    TMutexLock lock(devices.Lock);
    auto& users = device->users_;
    users[static_cast<std::size_t>(slot_)] = nullptr;
    bool othersRemain = false;
    for (TMidiOutputPort* user : users) othersRemain = othersRemain || user != nullptr;
    physical_.store(nullptr, std::memory_order_release);
    slot_ = -1;
    if (othersRemain) return;
    // The last user closes the device and hears its closing notification.
    users.assign(1, this);
    device->handle_->Reset();
    device->handle_.reset();
    // Taking the object out leaves its slot empty, so a device at index 1 keeps its index when the
    // one at 0 closes. The local owner keeps the object alive until this function returns.
    auto closed = std::move(devices.Slots[static_cast<std::size_t>(device->listIndex_)]);
    bool anyOpen = false;
    for (const auto& slot : devices.Slots) anyOpen = anyOpen || slot;
    if (!anyOpen) devices.Slots.clear();
    lock.Unlock();
    DeviceNotify(kMomClose, 0, 0);
}

// System messages, 0xF0 and above, are dropped without being sent or counted.
void TMidiOutputPort::SendEvent(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device == nullptr || status >= 0xF0) return;
    device->handle_->ShortMsg(PackShortMsg(status, data1, data2));
    Account(*device, status, data1, data2);
}

void TMidiOutputPort::ScheduleEvent(const TEventData& data, std::int64_t atNs) {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device == nullptr || data.Status >= 0xF0) return;
    device->handle_->ShortMsgAt(PackShortMsg(data.Status, data.Data1, data.Data2), atNs, slot_);
    Account(*device, data.Status, data.Data1, data.Data2);
}

bool TMidiOutputPort::Timed() const {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    return device != nullptr && device->handle_->Timed();
}

void TMidiOutputPort::CancelPending() {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device != nullptr) device->handle_->CancelPending(slot_);
}

void TMidiOutputPort::Retime(std::int64_t pivotNs, double factor) {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device != nullptr) device->handle_->Retime(slot_, pivotNs, factor);
}

std::int64_t TMidiOutputPort::LatencyNs() const {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    return device != nullptr ? device->handle_->LatencyNs() : 0;
}

void TMidiOutputPort::PreparePrograms(const std::vector<TProgramRef>& programs) {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device != nullptr) device->handle_->PreparePrograms(programs);
}

void TMidiOutputPort::Account(TPhysicalOutputPort& physical, std::uint8_t status,
                              std::uint8_t data1, std::uint8_t data2) {
    TPhysicalOutputPort* device = &physical;
    const int channel = status & 0x0F;
    switch (status & 0xF0) {
        case 0x90:
            if (data2 > 0) {
                counts_[CountIndex(channel, data1)].fetch_add(1, std::memory_order_relaxed);
                break;
            }
            // A note-on with velocity 0 is a note-off in MIDI, so it lowers the count.
            [[fallthrough]];
        case 0x80: {
            auto& count = counts_[CountIndex(channel, data1)];
            std::int32_t current = count.load(std::memory_order_relaxed);
            // The count stops at 0, so a stray note-off cannot make it negative. A failed exchange
            // reloads current, which keeps the result right when another thread changes the same
            // count.
            while (current > 0 &&
                   !count.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
            }
            break;
        }
        case 0xB0:
            device->RememberController(channel, data1 & 0x7F, data2);
            break;
        case 0xC0:
            device->RememberProgram(channel, data1);
            break;
        default:
            break;
    }
}

void TMidiOutputPort::AllNotesOff() {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device == nullptr) {
        // An inactive port sounds nothing; it never keeps counts.
        for (auto& count : counts_) count.store(0, std::memory_order_relaxed);
        return;
    }
    // What was sent ahead goes first: its note-ons never start, its note-offs come before these.
    device->handle_->CancelPending(slot_);
    for (int channel = 0; channel < 16; ++channel) {
        for (int note = 0; note < 128; ++note) {
            // Each note-off sent lowers the count through Account, which ends the loop; a note
            // started three times gets three note-offs.
            while (counts_[CountIndex(channel, note)].load(std::memory_order_relaxed) > 0) {
                SendEvent(static_cast<std::uint8_t>(0x80 + channel),
                          static_cast<std::uint8_t>(note), 0);
            }
        }
    }
    // A sustain pedal still held would keep the released notes sounding. Sending 0 also updates
    // the remembered value, so a second call sends nothing more.
    for (int channel = 0; channel < 16; ++channel) {
        if (device->Controller(channel, 64) != DefaultControllerValues[64]) {
            SendEvent(static_cast<std::uint8_t>(0xB0 + channel), 64, 0);
        }
    }
}

void TMidiOutputPort::ResetControllers() {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device == nullptr) return;
    for (int channel = 0; channel < 16; ++channel) {
        for (int controller = 0; controller < 128; ++controller) {
            const std::uint8_t normal =
                DefaultControllerValues[static_cast<std::size_t>(controller)];
            if (device->Controller(channel, controller) != normal) {
                SendEvent(static_cast<std::uint8_t>(0xB0 + channel),
                          static_cast<std::uint8_t>(controller), normal);
            }
        }
    }
}

// The program remembered for the device decides whether anything is sent. It starts at 0, so
// choosing patch 0 on a newly opened device sends nothing; a patch beyond 127 is masked, 130
// becoming 2.
void TMidiOutputPort::SetPatch(int patch, int channel) {
    TPhysicalOutputPort* device = physical_.load(std::memory_order_acquire);
    if (device == nullptr) return;
    const auto program = static_cast<std::uint8_t>(patch & 0x7F);
    if (device->Program(channel) == program) return;
    SendEvent(static_cast<std::uint8_t>(0xC0 + (channel & 0x0F)), program, 0);
}

int TMidiOutputPort::NoteCount(int channel, int note) const {
    return counts_[CountIndex(channel, note)].load(std::memory_order_relaxed);
}

void TMidiOutputPort::DeviceNotify(std::uint32_t, std::uintptr_t, std::uintptr_t) {}

}  // namespace kelvoro
