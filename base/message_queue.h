#pragma once
// A bounded lock-free queue of small messages (32-bit MIDI messages by default): many producers
// (the window thread and the timer thread), one consumer (the audio thread). Push and Pop never
// block and never allocate; a full queue drops the message. After Dmitry Vyukov's bounded queue:
// each cell carries a sequence number that tells whose turn it is.
// Where one thread alone produces, and in bulk, base/spsc_ring.h is the lighter hand-over.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kelvoro {

template <std::size_t N, typename T = std::uint32_t>
class TMessageQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");
    static_assert(std::is_trivially_copyable_v<T>, "messages are copied between threads");

  public:
    TMessageQueue() {
        for (std::size_t i = 0; i < N; ++i) cells_[i].Sequence.store(i, std::memory_order_relaxed);
    }
    TMessageQueue(const TMessageQueue&) = delete;
    TMessageQueue& operator=(const TMessageQueue&) = delete;

    bool Push(const T& message) {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            TCell& cell = cells_[pos & (N - 1)];
            std::size_t sequence = cell.Sequence.load(std::memory_order_acquire);
            auto diff = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.Message = message;
                    cell.Sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    bool Pop(T& message) {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            TCell& cell = cells_[pos & (N - 1)];
            std::size_t sequence = cell.Sequence.load(std::memory_order_acquire);
            auto diff =
                static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(pos + 1);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    message = cell.Message;
                    cell.Sequence.store(pos + N, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

  private:
    struct TCell {
        std::atomic<std::size_t> Sequence;
        T Message{};
    };
    std::array<TCell, N> cells_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace kelvoro
