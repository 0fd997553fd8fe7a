#pragma once
// TAvahiClient: a client of the machine's Avahi daemon (mDNS and DNS-SD, reached over the system
// D-Bus bus) that runs on a thread of Avahi's own and comes back by itself when the daemon starts
// late or restarts. The riff server's announcer and the Online window's server list stand on it.
// Qt-free; its own library (kelvoro_avahi), so that only the programs that use it link Avahi.
//
// Every event comes on Avahi's thread with Avahi's lock held; the client and every object made
// with it may be used there only (or, before Start and after Stop, on the owner's thread).

#include <chrono>
#include <functional>

struct AvahiClient;
struct AvahiPoll;
struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace kelvoro {

class TAvahiClient {
  public:
    struct TEvents {
        // The daemon runs: publish or browse with client, again after a Lost.
        std::function<void(AvahiClient* client)> Running;
        // The daemon is renaming this machine: what was published waits until Running again.
        std::function<void()> Renaming;
        // No daemon, or none any more: every object made with the client is void; free it.
        // error: AVAHI_ERR_NO_DAEMON when no daemon answers (yet), else Avahi's error code.
        std::function<void(int error)> Lost;
    };

    explicit TAvahiClient(TEvents events);
    ~TAvahiClient();
    TAvahiClient(const TAvahiClient&) = delete;
    TAvahiClient& operator=(const TAvahiClient&) = delete;

    // Calls tick on Avahi's thread every interval, from Start on. Before Start only.
    void Repeat(std::chrono::milliseconds interval, std::function<void()> tick);
    // Connects and starts Avahi's thread. Without a system bus, Lost comes at once, on this
    // thread, and nothing more.
    void Start();
    // Stops Avahi's thread: no event comes after. The destructor stops it too.
    void Stop();

  private:
    struct TCallbacks;  // Avahi's calls into this object
    void Connect();
    const AvahiPoll* Poll() const;

    TEvents events_;
    std::chrono::milliseconds interval_{0};
    std::function<void()> tick_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiTimeout* tickTimer_ = nullptr;
    AvahiTimeout* reconnectTimer_ = nullptr;
};

}  // namespace kelvoro
