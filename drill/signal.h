#pragma once
// A notification any number of observers subscribe to, without Qt: a view subscribes to what it
// shows and keeps the subscription for as long as it lives; dropping the subscription (or the
// signal) ends it. Observers are called in the order they subscribed, on the thread that emits;
// one that unsubscribes during an emission (its own or another's) is not called after that.
// Not thread-safe: one thread subscribes and emits (the window thread).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kelvoro {

// Ends its subscription when destroyed or reset; movable, not copyable.
class TSubscription {
  public:
    TSubscription() = default;
    explicit TSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    TSubscription(TSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    TSubscription& operator=(TSubscription&& other) noexcept {
        if (this != &other) {
            Reset();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    TSubscription(const TSubscription&) = delete;
    TSubscription& operator=(const TSubscription&) = delete;
    ~TSubscription() { Reset(); }

    void Reset() {
        if (cancel_) std::exchange(cancel_, {})();
    }

  private:
    std::function<void()> cancel_;
};

template <typename... Args>
class TSignal {
  public:
    using TSlot = std::function<void(const Args&...)>;

    [[nodiscard]] TSubscription Subscribe(TSlot slot) {
        const std::uint64_t id = slots_->Next++;
        slots_->List.push_back({id, std::make_shared<TSlot>(std::move(slot))});
        return TSubscription([weak = std::weak_ptr<TSlots>(slots_), id] {
            if (const std::shared_ptr<TSlots> held = weak.lock())
                std::erase_if(held->List, [id](const TEntry& entry) { return entry.Id == id; });
        });
    }

    void Emit(const Args&... args) const {
        // A copy: an observer may subscribe or unsubscribe while it is called.
        const std::shared_ptr<TSlots> held = slots_;  // not "slots": Qt defines it as a macro
        const std::vector<TEntry> now = held->List;
        for (const TEntry& entry : now) {
            const bool stillThere =
                std::any_of(held->List.begin(), held->List.end(),
                            [&entry](const TEntry& other) { return other.Id == entry.Id; });
            if (stillThere) (*entry.Slot)(args...);
        }
    }

    std::size_t Observers() const { return slots_->List.size(); }

  private:
    struct TEntry {
        std::uint64_t Id;
        std::shared_ptr<TSlot> Slot;  // alive while it runs, even if unsubscribed meanwhile
    };
    struct TSlots {
        std::vector<TEntry> List;
        std::uint64_t Next = 1;
    };
    std::shared_ptr<TSlots> slots_ = std::make_shared<TSlots>();
};

}  // namespace kelvoro
