#pragma once
// The riff server: answers HTTP GET requests for a collection's riffs, so that the download window
// of Kelvoro on the students' machines can fetch them.
//
//   <any prefix>/kelvoro/list?N   200, text/plain: the list lines of the riffs whose ID is above N,
//                                 in ascending ID (see riff_catalogue.h), possibly none
//   <any prefix>/kelvoro/riff?ID  200, application/octet-stream: the riff's Standard MIDI File as a
//                                 CompressedBlob; 404 when no riff has that ID
//   /, <any prefix>/kelvoro/ and <any prefix>/kelvoro: 200, text/html: a page for a browser saying
//                                 what is served and the address to type (see library_page.h)
//   N or ID not a bare decimal number from 0 to 2^31 - 1: 400; any other path: 404; a method other
//   than GET or HEAD: 405.
//
// Answers of list and riff carry validators (ETag, Last-Modified: see riff_catalogue.h) and may be
// kept by a cache for a while (Cache-Control max-age, then must-revalidate); a request whose
// If-None-Match or If-Modified-Since shows it holds the current answer gets 304 without a body.
// Errors and the page are not kept.
//
// HTTP itself is libmicrohttpd's: a small pool of event-driven threads, a cap on connections and
// on the connections of one address, an idle timeout and a bounded buffer per connection, and our
// own deadline for a request's headers (see connection_watchdog.h), so that many students at once,
// slow or broken clients, a machine that hoards connections and oversized requests cost the others
// nothing. Requests are served from the watcher's current catalogue and never wait for the
// collection to be read.
//
// Thread-safe. Stopped by Stop() or the destructor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/collection_watcher.h"

struct MHD_Daemon;

namespace kelvoro {

class TConnectionWatchdog;
struct TRiffSite;

struct TRiffServerOptions {
    std::string CollectionPath;
    std::string BindAddress = "127.0.0.1";  // a numeric address or a host name
    std::uint16_t Port = 8642;              // 0: any free port (see Port())
    std::string Author;                     // the author column, 8-bit as riff names are
    unsigned Threads = 4;
    // A class of 60, even behind one address (a closed connection is counted until the server has
    // cleaned it up, so a busy address holds more than its clients), and room to spare for a dozen
    // machines that hold all the connections one address may.
    unsigned ConnectionLimit = 2048;
    unsigned PerAddressLimit = 128;
    unsigned IdleTimeoutSeconds = 15;                // restarted by every byte
    std::chrono::milliseconds HeaderTimeout{10000};  // for a whole request line and headers
    std::size_t ConnectionMemory = 16 * 1024;        // request line and headers must fit
    std::chrono::milliseconds PollInterval{200};
    // How long a cache may hand out a list or a riff before it asks again. A riff changes only when
    // a teacher edits it; a list grows whenever one adds a riff.
    unsigned ListMaxAge = 60;    // seconds
    unsigned RiffMaxAge = 3600;  // seconds
    bool Announce = true;        // on the local network by DNS-SD
    TServerNotice Notice;        // the server's own reports; none when empty
};

class TRiffServer {
  public:
    // Reads the collection and starts listening. Raises ERiffServer, with a message for the person
    // who started it, when the collection cannot be read or the address cannot be listened on.
    explicit TRiffServer(TRiffServerOptions options);
    ~TRiffServer();
    TRiffServer(const TRiffServer&) = delete;
    TRiffServer& operator=(const TRiffServer&) = delete;

    // Lets the requests under way finish and closes every connection.
    void Stop();

    const TRiffServerOptions& Options() const { return options_; }
    std::uint16_t Port() const { return port_; }
    // The base address to give students: "http://HOST:PORT/kelvoro/". For an address that stands
    // for every interface, HOST is this machine's address on its network.
    std::string Url() const;
    TRiffCollectionWatcher& Collection() { return watcher_; }

  private:
    TRiffServerOptions options_;
    TRiffCollectionWatcher watcher_;
    int listenSocket_ = -1;
    bool wildcard_ = false;
    bool ipv6_ = false;
    std::uint16_t port_ = 0;
    std::unique_ptr<TConnectionWatchdog> watchdog_;
    std::unique_ptr<TRiffSite> site_;  // what the request threads read
    MHD_Daemon* daemon_ = nullptr;
};

}  // namespace kelvoro
