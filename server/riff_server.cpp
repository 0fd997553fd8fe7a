/*
 * Serves one riff collection over HTTP through libmicrohttpd: a page, the list of riffs above an
 * ID, and single riffs. The constructor starts the collection watcher, binds the socket itself and
 * then starts the daemon, whose threads run Answer. Answer takes the watcher's current catalogue
 * once per request and sends lists and riffs from it without copying, so a response keeps its
 * catalogue alive after a newer one has come. The connection callbacks keep the watchdog informed
 * through a pointer stored with the connection. The daemon's threads use raw pointers to the site
 * and the watchdog, so Stop ends the daemon before it frees either.
 */
#include "server/riff_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/i18n.h"
#include "server/connection_watchdog.h"
#include "server/http_cache.h"
#include "server/library_page.h"

namespace kelvoro {

namespace {

// The list lines carry names and author in Windows-1252 bytes, so the charset must say so.
constexpr const char* kListType = "text/plain; charset=windows-1252";
constexpr const char* kRiffType = "application/octet-stream";

// What ScanQuery gathers: how many arguments the query has, and the key of the first. Key points
// into libmicrohttpd's own memory and is read only while the request is being answered.
struct TQueryScan {
    int Count = 0;
    bool HasValue = false;
    std::string_view Key;
};

// The query must be one bare key ("list?12"): libmicrohttpd hands it over as a key without value.
MHD_Result ScanQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& scan = *static_cast<TQueryScan*>(cls);
    // Arguments after the first are only counted; returning MHD_YES keeps the iteration going so
    // that the count is complete.
    if (++scan.Count == 1) {
        scan.Key = key ? key : "";
        scan.HasValue = value != nullptr;
    }
    return MHD_YES;
}

// "riff?12" gives one key "12" without a value, hence 12. No query counts 0, "list?1&2" counts 2
// and "list?n=12" has a value: these give nullopt, which Answer turns into a 400.
std::optional<std::int32_t> QueryNumber(MHD_Connection* connection) {
    TQueryScan scan;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &ScanQuery, &scan);
    if (scan.Count != 1 || scan.HasValue) return std::nullopt;
    return ParseRiffNumber(scan.Key);
}

// Answers that no cache may hand out without asking: errors, and the page with its count.
constexpr const char* kNotKept = "no-cache";

// Takes over the caller's reference to response, which must not be used afterwards. A null
// response gives MHD_NO, which makes libmicrohttpd close the connection; callers may therefore
// pass the result of a create call unchecked.
MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* response,
                 const char* type, const char* cacheControl = kNotKept) {
    if (!response) return MHD_NO;
    // A null type leaves the header out, as for a 304, which has no body to describe.
    if (type) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Drops our reference only: a queued response is held by the connection until it is sent, and
    // one that could not be queued is freed here.
    MHD_destroy_response(response);
    return queued;
}

// A response of text that lives as long as the program.
MHD_Response* StaticText(std::string_view text) {
    return MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                           MHD_RESPMEM_PERSISTENT);
}

// The text is not copied, so it must be a string literal or live as long as one.
MHD_Result QueueText(MHD_Connection* connection, unsigned status, std::string_view text) {
    return Queue(connection, status, StaticText(text), "text/plain");
}

// A body that lies inside a catalogue: the catalogue lives until the response is done with it,
// even when a newer one has replaced it meanwhile.
MHD_Response* FromCatalogue(const std::shared_ptr<const TRiffCatalogue>& catalogue,
                            const void* data, std::size_t size) {
    // ListAbove gives an empty view with a null pointer when no riff is above the number, as for
    // "list?12" when 12 is the highest ID. There is nothing to keep alive then.
    if (size == 0) return StaticText("");
    // A shared_ptr on the heap is what the C callback can carry: deleting it gives up this
    // response's share in the catalogue.
    auto holder = std::make_unique<std::shared_ptr<const TRiffCatalogue>>(catalogue);
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        size, const_cast<void*>(data),
        [](void* cls) { delete static_cast<std::shared_ptr<const TRiffCatalogue>*>(cls); },
        holder.get());
    // From here the response's callback owns the holder. Without a response the callback never
    // runs, and the unique_ptr frees it instead.
    if (response) holder.release();
    return response;
}

// Called once per request header; header names compare without regard to case, as HTTP requires.
// Two If-None-Match lines "a" and "b" end up as "a,b".
MHD_Result NoteCondition(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& conditions = *static_cast<TConditions*>(cls);
    if (!key || !value) return MHD_YES;
    if (::strcasecmp(key, MHD_HTTP_HEADER_IF_NONE_MATCH) == 0) {
        // Lines of one field join into one list.
        conditions.IfNoneMatch =
            conditions.IfNoneMatch ? *conditions.IfNoneMatch + "," + value : std::string(value);
    } else if (::strcasecmp(key, MHD_HTTP_HEADER_IF_MODIFIED_SINCE) == 0) {
        // Two lines make the field invalid; an empty date is none.
        conditions.IfModifiedSince =
            conditions.IfModifiedSince ? std::string() : std::string(value);
    }
    return MHD_YES;
}

// Lives only for one QueueEntity call. Data must lie inside the catalogue passed beside it, and
// the two referenced strings must last until that call returns; libmicrohttpd copies header
// values.
struct TEntity {
    const void* Data;
    std::size_t Size;
    const char* Type;
    const std::string& ETag;
    std::int64_t Modified;
    const std::string& CacheControl;
};

// 200 with the body, or 304 without when the request shows that the client holds it already; both
// with the validators and the time a cache may keep the answer.
MHD_Result QueueEntity(MHD_Connection* connection,
                       const std::shared_ptr<const TRiffCatalogue>& catalogue,
                       const TEntity& entity) {
    TConditions conditions;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &NoteCondition, &conditions);
    // Decided before a body is made, so that a 304 takes no share in the catalogue.
    const bool notModified = NotModified(conditions, entity.ETag, entity.Modified);
    MHD_Response* response =
        notModified ? StaticText("") : FromCatalogue(catalogue, entity.Data, entity.Size);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, entity.ETag.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED,
                            HttpDate(entity.Modified).c_str());
    return Queue(connection, notModified ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response,
                 notModified ? nullptr : entity.Type, entity.CacheControl.c_str());
}

// Any prefix before /kelvoro is accepted, so a proxy may serve the page under "/music/kelvoro/".
// The slash belongs to the suffix: "/mykelvoro" does not match.
bool IsPagePath(std::string_view path) {
    return path == "/" || path.ends_with("/kelvoro/") || path.ends_with("/kelvoro");
}

bool IsHostHeader(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    std::size_t at = 0;
    if (host.front() == '[') {
        at = host.find(']');
        if (at == std::string_view::npos) return false;
        for (char c : host.substr(1, at - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        ++at;
    } else {
        for (; at < host.size() && host[at] != ':'; ++at) {
            const char c = host[at];
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
        }
        // A port alone, such as ":8080", names no host.
        if (at == 0) return false;
    }
    if (at == host.size()) return true;
    const std::string_view port = host.substr(at + 1);
    // Whatever follows the host must be a colon and one to five digits; "[::1]x" and "host:" both
    // fail.
    return host[at] == ':' && !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The address the page was reached by, so that behind a web cache the page names the cache's
// address, not one the students cannot reach. Host and X-Forwarded-Proto come from the network:
// only a host, a port and http or https pass, else the server's own address.
std::string AddressAsReached(MHD_Connection* connection, std::string_view path,
                             const std::string& fallback) {
    const char* host =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    // Without a usable Host header nothing of the request goes into the address, not even its
    // path.
    if (!host || !IsHostHeader(host)) return fallback;
    const char* proto =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Forwarded-Proto");
    const char* scheme = proto && std::string_view(proto) == "https" ? "https://" : "http://";
    // "/" becomes "/kelvoro/" and "/music/kelvoro" becomes "/music/kelvoro/", so the prefix a
    // proxy adds stays in the address shown.
    std::string folder = path == "/" ? std::string("/kelvoro/") : std::string(path);
    if (!folder.ends_with('/')) folder += '/';
    // The path comes from the client too: one that is long, has an empty segment or holds
    // characters outside this plain set is replaced by the standard folder, while the host is
    // kept.
    const bool plain = folder.size() <= 512 && folder.find("//") == std::string::npos &&
                       folder.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                           "0123456789-._~/") == std::string::npos;
    if (!plain) folder = "/kelvoro/";
    return scheme + std::string(host) + folder;
}

// Reads back the pointer ConnectionChanged stored for this connection; null when the connection is
// unwatched.
TConnectionWatchdog::TWatched* Watched(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<TConnectionWatchdog::TWatched*>(info->socket_context) : nullptr;
}

}  // namespace

// What the request threads read besides the current catalogue; fixed for the server's life.
struct TRiffSite {
    const TRiffServer& Server;
    TRiffCollectionWatcher& Watcher;
    // Built once at start. Each TEntity refers to these strings, so they must stay unchanged while
    // requests run.
    std::string ListCacheControl;
    std::string RiffCacheControl;
};

namespace {

// For 60 this gives "max-age=60, must-revalidate": a cache answers by itself for a minute, then
// has to ask again, and gets a 304 if nothing changed.
std::string CacheControl(unsigned maxAge) {
    return "max-age=" + std::to_string(maxAge) + ", must-revalidate";
}

// libmicrohttpd calls this several times for one request: first with *state null, then for each
// piece of an uploaded body, and last with *uploadSize 0, when the answer is due. MHD_YES without
// a queued response asks for the next call.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, std::size_t* uploadSize, void** state) {
    const auto& site = *static_cast<const TRiffSite*>(cls);
    try {
        // The first call of a request comes once its headers are in.
        if (!*state) TConnectionWatchdog::HeadersDone(Watched(connection));
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
            // Answered at once: the connection then closes, whatever the client meant to send.
            MHD_Response* response = StaticText("Method Not Allowed\n");
            if (response) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response, "text/plain");
        }
        // libmicrohttpd keeps a connection open only for an answer given after the request was
        // read whole: the first call just notes the request, a body sent with a GET is dropped.
        static int requestSeen;
        // Only the address of requestSeen matters, as a mark that is not null; its value is never
        // read, so all threads can share it.
        if (!*state) {
            *state = &requestSeen;
            return MHD_YES;
        }
        // Setting the size to 0 tells libmicrohttpd that the piece was consumed.
        if (*uploadSize != 0) {
            *uploadSize = 0;
            return MHD_YES;
        }
        const std::string_view path(url);
        // Taken once, so that lines, entity tag and date belong to the same version even if the
        // watcher brings a new catalogue meanwhile.
        const std::shared_ptr<const TRiffCatalogue> catalogue = site.Watcher.Current();
        if (IsPagePath(path)) {
            // The page is a local string, hence the copying response below; lists and riffs are
            // sent from the catalogue itself.
            const std::string page = LibraryPageHtml(
                {site.Server.Options().CollectionPath, site.Server.Options().Author,
                 catalogue->Count(), AddressAsReached(connection, path, site.Server.Url())});
            return Queue(connection, MHD_HTTP_OK,
                         MHD_create_response_from_buffer(
                             page.size(), const_cast<char*>(page.data()), MHD_RESPMEM_MUST_COPY),
                         "text/html; charset=utf-8");
        }
        const bool list = path.ends_with("/kelvoro/list");
        // The path is judged before the query, so an unknown path gives 404 whatever its query
        // holds.
        if (!list && !path.ends_with("/kelvoro/riff"))
            return QueueText(connection, MHD_HTTP_NOT_FOUND, "Not Found\n");
        const std::optional<std::int32_t> number = QueryNumber(connection);
        if (!number) return QueueText(connection, MHD_HTTP_BAD_REQUEST, "Bad Request\n");

        if (list) {
            // A view into the catalogue's list text; ListETag works out from its length where it
            // starts.
            const std::string_view lines = catalogue->ListAbove(*number);
            const std::string etag = catalogue->ListETag(lines);
            return QueueEntity(connection, catalogue,
                               {lines.data(), lines.size(), kListType, etag,
                                catalogue->ListModified(), site.ListCacheControl});
        }
        // Points into the catalogue, as its body does; the share QueueEntity passes on keeps the
        // body valid while it is sent.
        const TRiffCatalogue::TServedRiff* riff = catalogue->Riff(*number);
        if (!riff) return QueueText(connection, MHD_HTTP_NOT_FOUND, "No such riff\n");
        return QueueEntity(connection, catalogue,
                           {riff->Body.data(), riff->Body.size(), kRiffType, riff->ETag,
                            riff->Modified, site.RiffCacheControl});
    } catch (const std::exception&) {
        // Out of memory or the like: this connection is dropped, the others go on.
        return MHD_NO;
    }
}

// Runs when a connection opens and when it closes. The watchdog's entry is kept in the socket
// context in between, where Watched finds it; the context is cleared on closing so that nobody
// reaches the entry afterwards.
void ConnectionChanged(void* cls, MHD_Connection* connection, void** socketContext,
                       MHD_ConnectionNotificationCode change) {
    auto& watchdog = *static_cast<TConnectionWatchdog*>(cls);
    if (change == MHD_CONNECTION_NOTIFY_CLOSED) {
        watchdog.Closed(static_cast<TConnectionWatchdog::TWatched*>(*socketContext));
        *socketContext = nullptr;
        return;
    }
    try {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) *socketContext = watchdog.Opened(info->connect_fd);
    } catch (const std::exception&) {
        // Out of memory: that connection goes unwatched, its idle timeout still holds.
    }
}

// Runs at the end of a request, not of the connection, which may stay open for another one.
void RequestCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    static_cast<const TConnectionWatchdog*>(cls)->Answered(Watched(connection));
}

// Socket stays -1 until an address has been bound. IPv6 selects the daemon's flag and the brackets
// in Url.
struct TListener {
    int Socket = -1;
    bool IPv6 = false;
};

// Tries the addresses the name resolves to in turn and keeps the first that both binds and
// listens. The caller owns the returned socket; when none works, ERiffServer carries the reason of
// the last failure.
TListener Listen(const std::string& address, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw ERiffServer(
            FormatText(_("Cannot listen on %s: %s"), address.c_str(), ::gai_strerror(rc)));
    std::string reason;
    TListener listener;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        // Lets a restarted server bind its port while connections of the previous run still linger
        // in TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            listener = {fd, a->ai_family == AF_INET6};
            break;
        }
        // Read before close, which may overwrite errno.
        reason = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (listener.Socket < 0)
        throw ERiffServer(FormatText(_("Cannot listen on %s port %s: %s"), address.c_str(),
                                     service.c_str(), reason.c_str()));
    return listener;
}

// Asks the socket for its port, because with port 0 the system picks one. Gives 0 when the socket
// cannot be asked.
std::uint16_t BoundPort(int fd) {
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) return 0;
    if (name.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&name)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&name)->sin_port);
}

// Judged by the bound address and not by the option's text, so that every spelling of "all
// addresses" counts.
bool IsWildcard(int fd) {
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) return false;
    if (name.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&name)->sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&a);
    }
    return reinterpret_cast<const sockaddr_in*>(&name)->sin_addr.s_addr == htonl(INADDR_ANY);
}

// The address students on the same network reach this machine by: its first IPv4 address that is
// up and not the loopback one; else its name.
std::string MachineAddress() {
    std::string found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
                (i->ifa_flags & IFF_LOOPBACK))
                continue;
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                            text, sizeof text))
                found = text;
        }
        ::freeifaddrs(list);
    }
    if (found.empty()) {
        // Zeroed, and one byte is held back below, so the name ends in NUL even when it is cut.
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0) found = name;
    }
    return found;
}

}  // namespace

TRiffServer::TRiffServer(TRiffServerOptions options)
    : options_(std::move(options)),
      watcher_(options_.CollectionPath, options_.Author, options_.PollInterval, options_.Notice) {
    watcher_.Start();
    const TListener listener = Listen(options_.BindAddress, options_.Port);
    listenSocket_ = listener.Socket;
    ipv6_ = listener.IPv6;
    // Port and wildcard are read from the bound socket, before the daemon starts and a request can
    // call Url().
    port_ = BoundPort(listenSocket_);
    wildcard_ = IsWildcard(listenSocket_);

    watchdog_ = std::make_unique<TConnectionWatchdog>(options_.HeaderTimeout);
    site_ = std::make_unique<TRiffSite>(TRiffSite{
        *this, watcher_, CacheControl(options_.ListMaxAge), CacheControl(options_.RiffMaxAge)});
    // The daemon runs its own threads over epoll. MHD_USE_ITC gives it the channel
    // MHD_quiesce_daemon needs to wake them in Stop.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
    if (ipv6_) flags |= MHD_USE_IPv6;
    // The port argument is 0 because the socket passed below is already bound and listening.
    daemon_ =
        MHD_start_daemon(flags, 0, nullptr, nullptr, &Answer, site_.get(),                   //
                         MHD_OPTION_LISTEN_SOCKET, listenSocket_,                            //
                         MHD_OPTION_THREAD_POOL_SIZE, options_.Threads,                      //
                         MHD_OPTION_CONNECTION_LIMIT, options_.ConnectionLimit,              //
                         MHD_OPTION_PER_IP_CONNECTION_LIMIT, options_.PerAddressLimit,       //
                         MHD_OPTION_CONNECTION_TIMEOUT, options_.IdleTimeoutSeconds,         //
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, options_.ConnectionMemory,      //
                         MHD_OPTION_NOTIFY_CONNECTION, &ConnectionChanged, watchdog_.get(),  //
                         MHD_OPTION_NOTIFY_COMPLETED, &RequestCompleted, watchdog_.get(),    //
                         MHD_OPTION_END);
    if (!daemon_) {
        ::close(listenSocket_);
        // A constructor that throws gets no destructor call, so Stop would not run for the
        // watcher.
        watcher_.Stop();
        throw ERiffServer(
            FormatText(_("Cannot start the HTTP server on port %u"), static_cast<unsigned>(port_)));
    }
}

TRiffServer::~TRiffServer() {
    Stop();
}

void TRiffServer::Stop() {
    if (daemon_) {
        // Taking the socket back first leaves its closing to us, after every thread has stopped.
        const MHD_socket socket = MHD_quiesce_daemon(daemon_);
        // Returns once the threads have ended and the connections are closed. Until then callbacks
        // still use the watchdog and the site, so both are freed only afterwards, and the watcher
        // that the site refers to is stopped last.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        if (socket != MHD_INVALID_SOCKET) ::close(socket);
        listenSocket_ = -1;
    }
    watchdog_.reset();
    site_.reset();
    watcher_.Stop();
}

std::string TRiffServer::Url() const {
    std::string host = options_.BindAddress;
    if (wildcard_) {
        if (std::string machine = MachineAddress(); !machine.empty()) host = machine;
    } else if (ipv6_ && host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(port_) + "/kelvoro/";
}

}  // namespace kelvoro
