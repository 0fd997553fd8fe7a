#pragma once
// Hands the game's key highlights and the player's end-of-song report from the timer thread to the
// window thread. The timer-thread side takes no lock, allocates nothing and never blocks: a note
// goes into a fixed-size lock-free queue, the report into an atomic, and the window thread is woken
// by one write to an eventfd (only when no wake is already pending). The window thread drains both
// when its event loop sees the eventfd, or when Drain() is called. A note carries the time it is
// heard (the playback services' clock): it is handed on then, not earlier, so that a key lights
// with its sound; the end-of-song report follows the notes posted before it. A full queue drops
// the highlight; the sound was sent before.

#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/message_queue.h"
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

    // Any thread; never blocks. message is kMsgNoteOn or kMsgNoteOff; heardNs is when the note is
    // heard on the playback services' clock (0: now).
    void PostNote(int message, std::uint8_t note, std::int64_t heardNs = 0) override;
    // Any thread; the end of the song of pass `generation` (not 0).
    void PostStop(std::uint32_t generation) override;

    // Window thread: every queued note whose time has come, in order, then a pending end-of-song
    // report once no note posted before it waits.
    void Drain();
    // Window thread: drops queued notes and a pending report (after the player was stopped).
    void Discard() override;

    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

    std::function<void(int message, int note)> OnNote;
    std::function<void(std::uint32_t generation)> OnStop;

  private:
    struct TPosted {
        std::int64_t HeardNs;
        std::uint32_t Packed;
    };

    void Wake();
    // Hands on the notes whose time has come and the report that waits for them; the timer is set
    // for the next note.
    void Deliver();

    TMessageQueue<kCapacity, TPosted> queue_;
    std::deque<TPosted> waiting_;  // window thread: taken from the queue, not yet heard
    std::uint32_t stopWaiting_ = 0;
    QTimer due_;
    std::atomic<bool> wakePending_{false};
    std::atomic<std::uint32_t> stop_{0};
    std::atomic<std::uint64_t> dropped_{0};
    int eventFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kelvoro
