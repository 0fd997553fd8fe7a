#include "app/note_relay.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace kelvoro {

TNoteRelay::TNoteRelay() : eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (eventFd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(eventFd_, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
    }
}

TNoteRelay::~TNoteRelay() {
    notifier_.reset();
    if (eventFd_ >= 0) close(eventFd_);
}

void TNoteRelay::Wake() {
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    // Non-blocking: the counter cannot overflow with one write per drain.
    if (eventFd_ >= 0 && write(eventFd_, &one, sizeof one) < 0) {
        wakePending_.store(false, std::memory_order_release);
    }
}

void TNoteRelay::PostNote(int message, std::uint8_t note) {
    const std::uint32_t packed = (static_cast<std::uint32_t>(message) << 8) | note;
    if (!queue_.Push(packed)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Wake();
}

void TNoteRelay::PostStop(std::uint32_t generation) {
    stop_.store(generation, std::memory_order_release);
    Wake();
}

void TNoteRelay::Drain() {
    if (eventFd_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = read(eventFd_, &count, sizeof count);
    }
    // Cleared before the queue is read: whatever is posted from now on wakes the loop again.
    wakePending_.store(false, std::memory_order_release);
    std::uint32_t packed = 0;
    while (queue_.Pop(packed)) {
        if (OnNote) OnNote(static_cast<int>(packed >> 8), static_cast<int>(packed & 0xFF));
    }
    const std::uint32_t generation = stop_.exchange(0, std::memory_order_acq_rel);
    if (generation != 0 && OnStop) OnStop(generation);
}

void TNoteRelay::Discard() {
    std::uint32_t packed = 0;
    while (queue_.Pop(packed)) {
    }
    stop_.store(0, std::memory_order_release);
}

}  // namespace kelvoro
