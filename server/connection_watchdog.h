#pragma once
// Closes connections whose request line and headers have not all arrived within a deadline, counted
// from the connection's opening or, on a kept-alive connection, from the previous answer.
//
// libmicrohttpd 0.9.75 has only an idle timeout, which every byte received starts again: a client
// that trickles one header byte now and then holds its connection for ever, and a few machines
// doing so hold every connection the server has. Nothing in the library closes a connection from
// outside its own threads, so the watchdog shuts the late socket down (shutdown(2), not close(2));
// the library then sees the end of the stream and closes the connection the usual way.
//
// Thread-safe: the server's threads report connections, a thread of the watchdog's own shuts late
// ones down. A connection's reports come from one thread at a time and cost no lock, but its
// opening and closing do; Closed() must come before the socket is closed, so that a socket number
// the system hands out again is never touched.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"

namespace kelvoro {

class TConnectionWatchdog {
  public:
    using Clock = std::chrono::steady_clock;
    struct TWatched;  // one connection, from Opened() to Closed()

    explicit TConnectionWatchdog(std::chrono::milliseconds deadline);
    ~TConnectionWatchdog();
    TConnectionWatchdog(const TConnectionWatchdog&) = delete;
    TConnectionWatchdog& operator=(const TConnectionWatchdog&) = delete;

    // A connection opened on socket fd: its first request's headers are due within the deadline.
    TWatched* Opened(int fd);
    // Its request's headers are complete: no deadline until the answer is sent.
    static void HeadersDone(TWatched* connection);
    // Its answer is sent: a kept-alive connection's next request is due within the deadline.
    void Answered(TWatched* connection) const;
    // Forgets the connection; called before its socket is closed.
    void Closed(TWatched* connection);

  private:
    void Run();

    const std::chrono::milliseconds deadline_;
    const std::chrono::milliseconds tick_;
    TMutex lock_;  // a connection's Due is atomic
    std::unordered_map<const TWatched*, std::unique_ptr<TWatched>> watched_ GUARDED_BY(lock_);
    bool stopping_ GUARDED_BY(lock_) = false;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace kelvoro
