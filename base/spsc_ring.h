#pragma once
// A fixed ring between one producer thread and one consumer thread. Both sides are wait-free:
// Push copies what fits and says how much, Pop takes what is there; nothing allocates after
// construction and nothing locks, so the audio thread may push. T must be trivially copyable.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace kelvoro {

template <typename T>
class TSpscRing {
    static_assert(std::is_trivially_copyable_v<T>, "the ring copies its items as bytes");

  public:
    // capacity is rounded up to a power of two.
    explicit TSpscRing(std::size_t capacity) {
        std::size_t size = 2;
        while (size < capacity) size <<= 1;
        items_ = std::make_unique<T[]>(size);
        mask_ = size - 1;
    }
    TSpscRing(const TSpscRing&) = delete;
    TSpscRing& operator=(const TSpscRing&) = delete;

    std::size_t Capacity() const { return mask_ + 1; }

    // Producer: copies up to count items; gives how many went in.
    std::size_t Push(const T* items, std::size_t count) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t room = Capacity() - (tail - head);
        const std::size_t n = std::min(count, room);
        for (std::size_t i = 0; i < n; ++i) items_[(tail + i) & mask_] = items[i];
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }
    bool Push(const T& item) { return Push(&item, 1) == 1; }

    // Consumer: copies up to count items out; gives how many came.
    std::size_t Pop(T* items, std::size_t count) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t n = std::min(count, tail - head);
        for (std::size_t i = 0; i < n; ++i) items[i] = items_[(head + i) & mask_];
        head_.store(head + n, std::memory_order_release);
        return n;
    }
    bool Pop(T& item) { return Pop(&item, 1) == 1; }

    // Either side: items waiting now (a snapshot).
    std::size_t Size() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }

  private:
    std::unique_ptr<T[]> items_;
    std::size_t mask_ = 0;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace kelvoro
