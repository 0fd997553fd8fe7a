#include "server/connection_watchdog.h"

#include <sys/socket.h>

#include <algorithm>

namespace kelvoro {

namespace {

constexpr TConnectionWatchdog::Clock::time_point kNoDeadline =
    TConnectionWatchdog::Clock::time_point::max();

}  // namespace

TConnectionWatchdog::TConnectionWatchdog(std::chrono::milliseconds deadline)
    : deadline_(deadline),
      // A late connection goes within a quarter of the deadline after it, at little cost.
      tick_(std::clamp(deadline / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000))),
      thread_([this] { Run(); }) {}

TConnectionWatchdog::~TConnectionWatchdog() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void TConnectionWatchdog::Opened(const void* connection, int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    watched_.insert_or_assign(connection, TWatched{fd, Clock::now() + deadline_});
}

void TConnectionWatchdog::HeadersDone(const void* connection) {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = watched_.find(connection); it != watched_.end()) it->second.Due = kNoDeadline;
}

void TConnectionWatchdog::Answered(const void* connection) {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto it = watched_.find(connection); it != watched_.end())
        it->second.Due = Clock::now() + deadline_;
}

void TConnectionWatchdog::Closed(const void* connection) {
    std::lock_guard<std::mutex> guard(lock_);
    watched_.erase(connection);
}

void TConnectionWatchdog::Run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!wake_.wait_for(lock, tick_, [this] { return stopping_; })) {
        const Clock::time_point now = Clock::now();
        for (auto& [connection, watched] : watched_) {
            if (watched.Due > now) continue;
            // Under the lock: the socket is still the connection's, as Closed() has not run.
            ::shutdown(watched.Fd, SHUT_RDWR);
            watched.Due = kNoDeadline;
        }
    }
}

}  // namespace kelvoro
