#include "base/avahi_client.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace kelvoro {

namespace {

const timeval* After(timeval& due, std::chrono::milliseconds delay) {
    return avahi_elapse_time(&due, static_cast<unsigned>(delay.count()), 0);
}

}  // namespace

struct TAvahiClient::TCallbacks {
    static void Changed(AvahiClient* client, AvahiClientState state, void* data) {
        auto& self = *static_cast<TAvahiClient*>(data);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                if (self.events_.Running) self.events_.Running(client);
                break;
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
                if (self.events_.Renaming) self.events_.Renaming();
                break;
            case AVAHI_CLIENT_CONNECTING:
                // Waiting for a daemon, which NO_FAIL makes the client do.
                if (self.events_.Lost) self.events_.Lost(AVAHI_ERR_NO_DAEMON);
                break;
            case AVAHI_CLIENT_FAILURE: {
                const int error = avahi_client_errno(client);
                if (self.events_.Lost) self.events_.Lost(error);
                // A daemon that went away leaves this client dead: a new one waits for the next
                // daemon. Not from inside the client's own call, which still uses it.
                if (error == AVAHI_ERR_DISCONNECTED && !self.reconnectTimer_) {
                    timeval now{};
                    self.reconnectTimer_ =
                        self.Poll()->timeout_new(self.Poll(), After(now, {}), &Reconnect, &self);
                }
                break;
            }
        }
    }

    static void Reconnect(AvahiTimeout* timer, void* data) {
        auto& self = *static_cast<TAvahiClient*>(data);
        self.Poll()->timeout_free(timer);
        self.reconnectTimer_ = nullptr;
        avahi_client_free(self.client_);
        self.client_ = nullptr;
        self.Connect();
    }

    static void Tick(AvahiTimeout* timer, void* data) {
        auto& self = *static_cast<TAvahiClient*>(data);
        self.tick_();
        timeval due{};
        self.Poll()->timeout_update(timer, After(due, self.interval_));
    }
};

TAvahiClient::TAvahiClient(TEvents events) : events_(std::move(events)) {}

TAvahiClient::~TAvahiClient() {
    Stop();
    if (poll_) {
        if (tickTimer_) Poll()->timeout_free(tickTimer_);
        if (reconnectTimer_) Poll()->timeout_free(reconnectTimer_);
    }
    // Frees every object made with the client too.
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
}

void TAvahiClient::Repeat(std::chrono::milliseconds interval, std::function<void()> tick) {
    interval_ = interval;
    tick_ = std::move(tick);
}

const AvahiPoll* TAvahiClient::Poll() const {
    return avahi_threaded_poll_get(poll_);
}

void TAvahiClient::Start() {
    if (poll_) return;
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        if (events_.Lost) events_.Lost(AVAHI_ERR_NO_MEMORY);
        return;
    }
    if (tick_) {
        timeval due{};
        tickTimer_ = Poll()->timeout_new(Poll(), After(due, interval_), &TCallbacks::Tick, this);
    }
    Connect();
    if (client_ && avahi_threaded_poll_start(poll_) < 0 && events_.Lost)
        events_.Lost(AVAHI_ERR_FAILURE);
}

void TAvahiClient::Stop() {
    // Not running (never started, or stopped already) is fine.
    if (poll_) avahi_threaded_poll_stop(poll_);
}

void TAvahiClient::Connect() {
    int error = 0;
    // NO_FAIL: with no daemon yet the client waits for one instead of failing.
    client_ = avahi_client_new(Poll(), AVAHI_CLIENT_NO_FAIL, &TCallbacks::Changed, this, &error);
    // Only a missing system bus fails it; a bus that appears later is not watched for.
    if (!client_ && events_.Lost) events_.Lost(AVAHI_ERR_NO_DAEMON);
}

}  // namespace kelvoro
