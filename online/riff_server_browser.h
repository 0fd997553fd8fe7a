#pragma once
// TRiffServerBrowser: the riff servers on the local network, found by DNS-SD (service type
// _kelvoro-riffs._tcp, see server/riff_announcer.h) through the machine's Avahi daemon.
//
// Usage, on the window thread:
//     browser.OnFound = [&](TRiffServerBrowser&, const TFoundRiffServer& s) { list s.Text, s.Url };
//     browser.OnRemoved = [&](TRiffServerBrowser&, const std::string& key) { drop that entry };
//     browser.OnUnavailable = [&](TRiffServerBrowser&, const QString& message) { show it once };
//     browser.Start();
// OnFound comes again with the same Key when a server's text or address changes (a riff count
// that grew). Servers() holds those found so far, for a window opened after the browsing began.
//
// The network is untrusted: names and TXT records are cleaned (invalid UTF-8, control and format
// characters replaced), cut to 80 characters, and a path that is not a plain one ending in
// "kelvoro/" gives way to "/kelvoro/". A service with port 0 is left out, and so are those beyond
// the first kMaxServers. HOST is the resolved address, IPv4 where the server has one; an IPv6
// link-local address, which needs an interface a URL cannot name everywhere, is not used.
//
// Without an Avahi daemon, OnUnavailable comes once in the browser's life; a daemon that starts
// later is used all the same. A daemon that goes away takes its servers with it (OnRemoved).
//
// Not thread-safe: the window thread only. Avahi's own thread finds and resolves the services and
// hands each change to the window thread as a queued call; no notification comes after the browser
// is destroyed. From inside a notification, destroy it with deleteLater() only.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvoro {

struct TFoundRiffServer {
    std::string Key;  // tells the servers found apart; raw bytes, never shown
    QString Text;     // "<author> — <collection>, <N> riffs", at most 80 characters
    QString Url;      // the base address: "http://HOST:PORT/kelvoro/"
    bool operator==(const TFoundRiffServer&) const = default;
};

class TRiffServerBrowser : public QObject {
  public:
    static constexpr std::size_t kMaxServers = 256;

    explicit TRiffServerBrowser(QObject* parent = nullptr);
    ~TRiffServerBrowser() override;
    TRiffServerBrowser(const TRiffServerBrowser&) = delete;
    TRiffServerBrowser& operator=(const TRiffServerBrowser&) = delete;

    // Begins browsing; the notifications follow on the window thread, none before Start returns.
    // Connects to the system bus at once (a few quick round trips), so it never fails; a second
    // call does nothing.
    void Start();
    const std::vector<TFoundRiffServer>& Servers() const { return servers_; }

    std::function<void(TRiffServerBrowser& sender, const TFoundRiffServer& server)> OnFound;
    std::function<void(TRiffServerBrowser& sender, const std::string& key)> OnRemoved;
    std::function<void(TRiffServerBrowser& sender, const QString& message)> OnUnavailable;

  private:
    struct TAvahiSide;
    void Found(const TFoundRiffServer& server);
    void Removed(const std::string& key);
    void Unavailable(const QString& message);

    std::vector<TFoundRiffServer> servers_;
    std::unique_ptr<TAvahiSide> avahi_;
};

// What a server shows and where it is, from what came from the network; for the tests.
// txt: the TXT record's strings as they came.
QString RiffServerText(std::string_view serviceName, const std::vector<std::string>& txt);
// host: an address as text, IPv6 in brackets. Empty for port 0.
QString RiffServerUrl(const QString& host, std::uint16_t port, const std::vector<std::string>& txt);
// Network text as it may be shown: invalid UTF-8, control and format characters replaced, at most
// maxChars characters (the last an ellipsis when cut).
QString ShownNetworkText(std::string_view bytes, int maxChars = 80);

}  // namespace kelvoro
