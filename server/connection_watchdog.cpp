#include "server/connection_watchdog.h"

#include <sys/socket.h>

#include <algorithm>

namespace kelvoro {

namespace {

using Rep = TConnectionWatchdog::Clock::rep;
constexpr Rep kNoDeadline = TConnectionWatchdog::Clock::duration::max().count();

Rep Ticks(TConnectionWatchdog::Clock::time_point at) {
    return at.time_since_epoch().count();
}

}  // namespace

struct TConnectionWatchdog::TWatched {
    TWatched(int fd, Rep due) : Fd(fd), Due(due) {}
    int Fd;
    // Clock ticks; kNoDeadline: none now. Relaxed: it hands over no other data.
    std::atomic<Rep> Due;
};

TConnectionWatchdog::TConnectionWatchdog(std::chrono::milliseconds deadline)
    : deadline_(deadline),
      // A late connection goes within a quarter of the deadline after it, at little cost.
      tick_(
          std::clamp(deadline / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000))),
      thread_([this] { Run(); }) {}

TConnectionWatchdog::~TConnectionWatchdog() {
    {
        TMutexLock guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

TConnectionWatchdog::TWatched* TConnectionWatchdog::Opened(int fd) {
    auto watched = std::make_unique<TWatched>(fd, Ticks(Clock::now() + deadline_));
    TWatched* handle = watched.get();
    TMutexLock guard(lock_);
    watched_.emplace(handle, std::move(watched));
    return handle;
}

void TConnectionWatchdog::HeadersDone(TWatched* connection) {
    if (connection) connection->Due.store(kNoDeadline, std::memory_order_relaxed);
}

void TConnectionWatchdog::Answered(TWatched* connection) const {
    if (connection)
        connection->Due.store(Ticks(Clock::now() + deadline_), std::memory_order_relaxed);
}

void TConnectionWatchdog::Closed(TWatched* connection) {
    TMutexLock guard(lock_);
    watched_.erase(connection);
}

void TConnectionWatchdog::Run() {
    TMutexLock lock(lock_);
    while (!lock.WaitFor(wake_, tick_, stopping_)) {
        const Rep now = Ticks(Clock::now());
        for (auto& [handle, watched] : watched_) {
            if (watched->Due.load(std::memory_order_relaxed) > now) continue;
            // Under the lock: the socket is still the connection's, as Closed() has not run.
            ::shutdown(watched->Fd, SHUT_RDWR);
            watched->Due.store(kNoDeadline, std::memory_order_relaxed);
        }
    }
}

}  // namespace kelvoro
