#pragma once
// Hands the game's key highlights and the player's end-of-song report from the timer thread to the
// window thread. The timer-thread side takes no lock, allocates nothing and never blocks: a note
// goes into a fixed-size lock-free queue, the report into an atomic, and the window thread is woken
// by one write to an eventfd (only when no wake is already pending). The window thread drains both
// when its event loop sees the eventfd, or when Drain() is called. A full queue drops the
// highlight; the sound was sent before.

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "playback/message_queue.h"
#include "riffs/game.h"

class QSocketNotifier;

namespace kelvoro {

class TNoteRelay : public QObject, public TGameMailbox {
  public:
    static constexpr std::size_t kCapacity = 1024;

    TNoteRelay();
    ~TNoteRelay() override;
    TNoteRelay(const TNoteRelay&) = delete;
    TNoteRelay& operator=(const TNoteRelay&) = delete;

    // Any thread; never blocks. message is kMsgNoteOn or kMsgNoteOff.
    void PostNote(int message, std::uint8_t note) override;
    // Any thread; the end of the song of pass `generation` (not 0).
    void PostStop(std::uint32_t generation) override;

    // Window thread: every queued note in order, then a pending end-of-song report.
    void Drain();
    // Window thread: drops queued notes and a pending report (after the player was stopped).
    void Discard() override;

    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

    std::function<void(int message, int note)> OnNote;
    std::function<void(std::uint32_t generation)> OnStop;

  private:
    void Wake();

    TMessageQueue<kCapacity> queue_;
    std::atomic<bool> wakePending_{false};
    std::atomic<std::uint32_t> stop_{0};
    std::atomic<std::uint64_t> dropped_{0};
    int eventFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kelvoro
