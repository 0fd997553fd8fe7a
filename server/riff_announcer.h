#pragma once
// Announces a riff server on the local network by DNS-SD over multicast DNS, through the machine's
// Avahi daemon, so that the students' Online window lists it without anyone typing an address.
//
//   service type   _kelvoro-riffs._tcp, on the server's port
//   instance name  "<author> — <collection>" ("<collection>" without an author), UTF-8, at most
//                  63 bytes; a name another machine holds becomes "<name> #2" and so on
//   TXT record     txtvers=1  path=/kelvoro/  author=<author>  collection=<collection>  riffs=<N>
//                  (UTF-8; author left out when there is none; each entry within 255 bytes)
//
// The collection is the .kvr file's base name. The riff count follows the served catalogue: it is
// read again every CountInterval and the TXT record updated when it changed. A server that listens
// on one address is announced on the interface that carries it only (a server on 127.0.0.1 is found
// by Kelvoro on the same machine, not by the students); one on every address, everywhere.
//
// Without an Avahi daemon the server goes on unannounced, with one notice; a daemon that starts or
// restarts later gets the announcement again. Nothing here ever stops the server.
//
// Thread-safe: Avahi's own thread runs the announcement; construct and destroy from one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/collection_watcher.h"

namespace kelvoro {

struct TRiffServerOptions;
class TRiffServer;

inline constexpr const char* kRiffServiceType = "_kelvoro-riffs._tcp";

struct TRiffAnnouncement {
    std::string Author;          // Windows-1252, as the server's options hold it; may be empty
    std::string CollectionPath;  // the served .kvr file
    std::uint16_t Port = 0;
    std::string BindAddress;                        // where the server listens; empty: everywhere
    std::function<int()> RiffCount;                 // called on Avahi's thread; none: no count
    std::chrono::milliseconds CountInterval{1000};  // how often RiffCount is asked again
    TServerNotice Notice;                           // the announcer's reports; none when empty
};

// The announcement of a running server: its port, author, collection, address and catalogue. The
// server must outlive the announcer.
TRiffAnnouncement AnnouncementOf(const TRiffServerOptions& options, TRiffServer& server);

class TRiffAnnouncer {
  public:
    // Starts announcing; never raises for want of a daemon (see above).
    explicit TRiffAnnouncer(TRiffAnnouncement announcement);
    // The announcement withdrawn: other machines are told the server is gone.
    ~TRiffAnnouncer();
    TRiffAnnouncer(const TRiffAnnouncer&) = delete;
    TRiffAnnouncer& operator=(const TRiffAnnouncer&) = delete;

  private:
    struct TAvahiSide;
    std::unique_ptr<TAvahiSide> avahi_;
};

// The pieces of the announcement, for the tests.
// The instance name: "<author> — <collection>" in UTF-8, cut to 63 bytes.
std::string RiffServiceName(std::string_view author1252, const std::string& collectionPath);
// The TXT record's entries, each "key=value" within 255 bytes.
std::vector<std::string> RiffServiceTxt(std::string_view author1252,
                                        const std::string& collectionPath, int riffCount);
// text cut to at most maxBytes without splitting a UTF-8 character.
std::string CutUtf8(std::string_view text, std::size_t maxBytes);

}  // namespace kelvoro
