#include "app/note_relay.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "playback/services.h"

namespace kelvoro {

TNoteRelay::TNoteRelay() : eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (eventFd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(eventFd_, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
    }
    due_.setSingleShot(true);
    due_.setTimerType(Qt::PreciseTimer);
    connect(&due_, &QTimer::timeout, this, [this] { Deliver(); });
}

TNoteRelay::~TNoteRelay() {
    notifier_.reset();
    if (eventFd_ >= 0) close(eventFd_);
}

void TNoteRelay::Wake() {
    // Pairs with the exchange in Drain. Both are read-modify-writes of the flag, so one of them
    // comes first in its order: either this one finds the flag cleared and wakes the loop, or the
    // drain reads the true written here and, acquiring it, sees what was queued before it. A plain
    // store clearing the flag would let the drain's reads of the queue pass it, and a note (or the
    // end of a pass) could wait in the queue with no wake coming.
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    // Non-blocking: the counter cannot overflow with one write per drain.
    if (eventFd_ >= 0 && write(eventFd_, &one, sizeof one) < 0) {
        wakePending_.store(false, std::memory_order_release);
    }
}

void TNoteRelay::PostNote(int message, std::uint8_t note, std::int64_t heardNs) {
    const std::uint32_t packed = (static_cast<std::uint32_t>(message) << 8) | note;
    if (!queue_.Push(TPosted{heardNs, packed})) {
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
    // Cleared before the queue is read: whatever is posted from now on wakes the loop again (see
    // Wake for why an exchange).
    wakePending_.exchange(false, std::memory_order_acq_rel);
    TPosted posted{};
    while (queue_.Pop(posted)) waiting_.push_back(posted);
    // Read after the notes: the report of the end comes after every note of the song.
    const std::uint32_t generation = stop_.exchange(0, std::memory_order_acq_rel);
    if (generation != 0) stopWaiting_ = generation;
    Deliver();
}

void TNoteRelay::Deliver() {
    const std::int64_t now = MultimediaServices().TimeNs();
    while (!waiting_.empty() && waiting_.front().HeardNs <= now) {
        const std::uint32_t packed = waiting_.front().Packed;
        waiting_.pop_front();
        if (OnNote) OnNote(static_cast<int>(packed >> 8), static_cast<int>(packed & 0xFF));
    }
    if (!waiting_.empty()) {
        // Rounded up: a key never lights before its sound.
        const std::int64_t waitNs = waiting_.front().HeardNs - now;
        due_.start(static_cast<int>((waitNs + 999999) / 1000000));
        return;
    }
    due_.stop();
    const std::uint32_t generation = stopWaiting_;
    stopWaiting_ = 0;
    if (generation != 0 && OnStop) OnStop(generation);
}

void TNoteRelay::Discard() {
    TPosted posted{};
    while (queue_.Pop(posted)) {
    }
    waiting_.clear();
    due_.stop();
    stopWaiting_ = 0;
    stop_.store(0, std::memory_order_release);
}

}  // namespace kelvoro
