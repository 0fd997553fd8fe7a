/*
 * Finds riff servers that announce themselves by DNS-SD on the local network and turns each
 * announcement, which any machine there can send, into a display text and a URL. On Avahi's
 * thread, ServiceChanged adds or removes sightings in Services, Resolved fills in their addresses,
 * and Update decides what the window should hear. Post carries that as copies in queued calls to
 * the window thread, where Found and Removed keep servers_ up to date and call the handlers. The
 * two threads share neither list.
 */
#include "online/riff_server_browser.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <QMetaObject>

#include <algorithm>
#include <map>
#include <optional>

#include "base/avahi_client.h"
#include "base/i18n.h"
#include "controls/tr.h"

namespace kelvoro {

namespace {

constexpr const char* kServiceType = "_kelvoro-riffs._tcp";
constexpr const char* kDefaultPath = "/kelvoro/";
constexpr std::size_t kMaxPath = 200;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

// The TXT record's values by key; keys are case-blind and the first of a key counts. Strings
// without '=' are flags, of no use here.
std::map<std::string, std::string> TxtValues(const std::vector<std::string>& txt) {
    std::map<std::string, std::string> values;
    for (const std::string& entry : txt) {
        // Split at the first '=', so "Path=/a=b" gives the key "path" and the value "/a=b". An
        // entry that starts with '=' has no key and is skipped.
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        std::string key = entry.substr(0, equals);
        std::transform(key.begin(), key.end(), key.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        values.emplace(std::move(key), entry.substr(equals + 1));
    }
    return values;
}

// Lengths here count code points, not UTF-16 units: an emoji outside the basic plane is one, and
// Cut cannot split it into half a surrogate pair.
std::u32string CodePoints(const QString& text) {
    return text.toStdU32String();
}

QString FromCodePoints(const std::u32string& text) {
    return QString::fromStdU32String(text);
}

// Invalid UTF-8 is replaced on the way in; characters that move the cursor, end lines or turn the
// writing direction round are replaced too, so that no name can disguise itself as another.
std::u32string Cleaned(std::string_view bytes) {
    std::u32string text =
        CodePoints(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    for (char32_t& c : text) {
        switch (QChar::category(c)) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Other_Surrogate:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                c = kReplacement;
                break;
            default:
                break;
        }
    }
    // Trimming follows the replacement, so a line break at either end stays visible as U+FFFD and
    // only blanks go.
    const auto blank = [](char32_t c) { return QChar::isSpace(c); };
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    // In an all-blank text first is the end and last the beginning, so the iterators cross and the
    // result is empty.
    return first < last ? std::u32string(first, last) : std::u32string();
}

// maxChars includes the ellipsis: "abcdef" cut to 4 is "abc" and the ellipsis. Zero is handled
// apart because maxChars - 1 would wrap round to a huge size.
std::u32string Cut(std::u32string text, std::size_t maxChars) {
    if (text.size() <= maxChars) return text;
    if (maxChars == 0) return {};
    text.resize(maxChars - 1);
    text.push_back(kEllipsis);
    return text;
}

// Nine digits at most, so the largest count is 999999999 and stoi cannot overflow. A refused count
// is left out of the text rather than shown as 0.
std::optional<int> RiffCount(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

// A plain absolute path that ends in "/kelvoro/": letters, digits, '-', '.', '_' and '/', and no
// empty, "." or ".." step.
bool IsSafePath(const std::string& path) {
    if (path.size() > kMaxPath || !path.starts_with('/') || !path.ends_with("/kelvoro/"))
        return false;
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '/';
    });
    if (!plain) return false;
    // The path ends in '/', so find succeeds on every round. "/a/kelvoro/" gives the steps "a" and
    // "kelvoro", then start equals the size; "/a//kelvoro/" fails on its empty second step.
    for (std::size_t start = 1; start < path.size();) {
        const std::size_t end = path.find('/', start);
        const std::string_view step(path.data() + start, end - start);
        if (step.empty() || step == "." || step == "..") return false;
        start = end + 1;
    }
    return true;
}

// Copied by length, as a TXT string may hold zero bytes, and copied at all because the list is
// Avahi's and the strings outlive the callback.
std::vector<std::string> TxtStrings(AvahiStringList* txt) {
    std::vector<std::string> strings;
    for (AvahiStringList* s = txt; s; s = avahi_string_list_get_next(s))
        strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                             avahi_string_list_get_size(s));
    return strings;
}

// The address as a URL host; none for an IPv6 link-local one, which needs an interface to go
// with it that a URL cannot carry everywhere.
std::optional<QString> UrlHost(const AvahiAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.proto == AVAHI_PROTO_INET) {
        if (!::inet_ntop(AF_INET, &address.data.ipv4.address, text, sizeof text))
            return std::nullopt;
        return QString::fromLatin1(text);
    }
    const std::uint8_t* bytes = address.data.ipv6.address;
    // Tests the ten-bit link-local prefix: after 0xFE, second bytes 0x80 to 0xBF match and 0xC0
    // does not.
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return std::nullopt;
    if (!::inet_ntop(AF_INET6, bytes, text, sizeof text)) return std::nullopt;
    return QStringLiteral("[%1]").arg(QString::fromLatin1(text));
}

}  // namespace

// A negative maxChars counts as 0; cast straight to size_t it would become huge and nothing would
// be cut.
QString ShownNetworkText(std::string_view bytes, int maxChars) {
    return FromCodePoints(Cut(Cleaned(bytes), static_cast<std::size_t>(std::max(maxChars, 0))));
}

// An author without a collection is not shown: the service name stands in for both. With no usable
// riff count the text is the name alone.
QString RiffServerText(std::string_view serviceName, const std::vector<std::string>& txt) {
    constexpr std::size_t kMaxChars = 80;
    const auto values = TxtValues(txt);
    const auto value = [&](const char* key) {
        const auto found = values.find(key);
        return found == values.end() ? std::u32string() : Cleaned(found->second);
    };
    const std::u32string author = value("author");
    const std::u32string collection = value("collection");
    // The same form as the service's own name, which stands in when the record names no collection.
    std::u32string name = collection.empty() ? Cleaned(serviceName)
                          : author.empty()   ? collection
                                             : author + U" \u2014 " + collection;
    name = Cut(std::move(name), kMaxChars);
    const auto found = values.find("riffs");
    const std::optional<int> riffs =
        found == values.end() ? std::nullopt : RiffCount(found->second);
    if (!riffs) return FromCodePoints(name);

    const QString pattern = QString::fromUtf8(
        dngettext(kTextDomain, "%1, %2 riff", "%1, %2 riffs", static_cast<unsigned long>(*riffs)));
    // One pass: a "%2" inside the name stays as it is.
    const auto fill = [&] { return pattern.arg(FromCodePoints(name), QString::number(*riffs)); };
    QString text = fill();
    const std::size_t length = CodePoints(text).size();
    if (length > kMaxChars) {
        // The name gives way so that the count survives. An 80-character name with ", 12 riffs"
        // makes 90; excess is 10, the name is cut to 70 with its ellipsis, and the text is 80
        // again. A name no longer than the excess shrinks to one character.
        const std::size_t excess = length - kMaxChars;
        name = Cut(std::move(name), name.size() > excess ? name.size() - excess : 1);
        text = fill();
    }
    return text;
}

// host must be ready for a URL, with IPv6 already in brackets as UrlHost gives it. A path that
// fails IsSafePath gives way to the default, so the server is still listed.
QString RiffServerUrl(const QString& host, std::uint16_t port,
                      const std::vector<std::string>& txt) {
    if (port == 0 || host.isEmpty()) return {};
    const auto values = TxtValues(txt);
    const auto path = values.find("path");
    const QString shownPath = QString::fromLatin1(
        path != values.end() && IsSafePath(path->second) ? path->second.c_str() : kDefaultPath);
    return QStringLiteral("http://%1:%2%3").arg(host, QString::number(port), shownPath);
}

// Everything below runs on Avahi's thread, under its lock, once the poll has started; the window
// thread hears of it through queued calls on the browser.
struct TRiffServerBrowser::TAvahiSide {
    struct TResolved {
        QString Host;
        bool IPv4 = false;
        std::uint16_t Port = 0;
        std::vector<std::string> Txt;
    };
    // The service as seen on one interface, over one protocol.
    struct TInstance {
        AvahiIfIndex Interface = AVAHI_IF_UNSPEC;
        AvahiProtocol Protocol = AVAHI_PROTO_UNSPEC;
        // Owned: Remove and Forget free it when the instance goes. Add stores no instance without
        // one.
        AvahiServiceResolver* Resolver = nullptr;
        std::optional<TResolved> Resolved;
    };
    struct TService {
        std::string Name;
        std::vector<TInstance> Instances;
        // What the window was last told; empty when it should not be listing the server. Update
        // compares against it to post only changes.
        std::optional<TFoundRiffServer> Reported;
    };

    TRiffServerBrowser* Owner;  // only posted to from here
    AvahiServiceBrowser* Browser = nullptr;
    std::map<std::string, TService> Services;  // by Key
    bool Unavailable = false;                  // reported so
    // Last: its thread stops before the members above go.
    TAvahiClient Avahi{
        {[this](AvahiClient* client) { Browse(client); }, {}, [this](int error) { Lost(error); }}};

    explicit TAvahiSide(TRiffServerBrowser& owner) : Owner(&owner) {}

    // Queues call for the window thread; calls arrive in the order posted. The lambda holds the
    // owner pointer and the call's own copies, not this, since the Avahi side may have changed or
    // gone by then. With the owner as context, Qt drops the call if the owner is destroyed first.
    template <typename TCall>
    void Post(TCall call) {
        TRiffServerBrowser* owner = Owner;
        QMetaObject::invokeMethod(
            owner, [owner, call = std::move(call)] { call(*owner); }, Qt::QueuedConnection);
    }

    void ReportUnavailable(const QString& message) {
        // The flag is never cleared, so the window hears the first reason only, however often
        // browsing fails.
        if (Unavailable) return;
        Unavailable = true;
        Post([message](TRiffServerBrowser& browser) { browser.Unavailable(message); });
    }
    void ReportError(int error) {
        ReportUnavailable(Tr(N_("Riff servers on the local network are not listed: %1"))
                              .arg(QString::fromUtf8(avahi_strerror(error))));
    }

    void Lost(int error) {
        // Forget comes first, so the removals are queued ahead of the message and the window's
        // list is already empty when it arrives.
        Forget();
        if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DISCONNECTED) {
            ReportUnavailable(
                Tr(N_("No Avahi daemon: riff servers on the local network are not listed.")));
        } else {
            ReportError(error);
        }
    }

    // The zero byte cannot occur in either C string, so "ab" with "c" and "a" with "bc" get
    // different keys. Interface and protocol are left out, so all sightings of a service share one
    // entry.
    static std::string KeyOf(const char* name, const char* domain) {
        std::string key(name);
        key += '\0';
        key += domain;
        return key;
    }

    // Every server gone: no daemon, or browsing failed.
    void Forget() {
        for (auto& [key, service] : Services) {
            for (TInstance& instance : service.Instances)
                if (instance.Resolver) avahi_service_resolver_free(instance.Resolver);
            if (service.Reported) PostRemoved(key);
        }
        Services.clear();
        if (Browser) avahi_service_browser_free(Browser);
        Browser = nullptr;
    }

    void PostRemoved(const std::string& key) {
        Post([key](TRiffServerBrowser& browser) { browser.Removed(key); });
    }

    void Browse(AvahiClient* client) {
        if (Browser) return;
        Browser =
            avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType,
                                      nullptr, AvahiLookupFlags(0), &ServiceChanged, this);
        if (!Browser) ReportError(avahi_client_errno(client));
    }

    void Add(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
             const char* domain) {
        const std::string key = KeyOf(name, domain);
        auto found = Services.find(key);
        if (found == Services.end()) {
            // The cap is on distinct services, so a flood of names cannot grow the map without
            // end; a known service still gains instances when the map is full.
            if (Services.size() >= kMaxServers) return;
            found = Services.emplace(key, TService{name, {}, std::nullopt}).first;
        }
        TService& service = found->second;
        for (const TInstance& instance : service.Instances)
            if (instance.Interface == interface && instance.Protocol == protocol) return;
        // The address of the protocol the service was seen over.
        AvahiServiceResolver* resolver =
            avahi_service_resolver_new(client, interface, protocol, name, kServiceType, domain,
                                       protocol, AvahiLookupFlags(0), &Resolved, this);
        // Nothing is posted yet; the server shows up once Resolved has an address. If no resolver
        // could be made, an entry created above is still empty and goes again.
        if (resolver) service.Instances.push_back({interface, protocol, resolver, std::nullopt});
        if (service.Instances.empty()) Services.erase(found);
    }

    void Remove(AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                const char* domain) {
        const auto found = Services.find(KeyOf(name, domain));
        if (found == Services.end()) return;
        auto& instances = found->second.Instances;
        // The resolver is freed here because the instance holds the only pointer to it. Other
        // sightings stay, and Update moves the server to the best of them or removes it.
        std::erase_if(instances, [&](const TInstance& instance) {
            if (instance.Interface != interface || instance.Protocol != protocol) return false;
            avahi_service_resolver_free(instance.Resolver);
            return true;
        });
        Update(found);
    }

    // Reports the service as its best instance shows it: IPv4 before IPv6 (no scope to get
    // wrong), then the lowest interface; removed when no instance can be reached.
    void Update(std::map<std::string, TService>::iterator entry) {
        const std::string& key = entry->first;
        TService& service = entry->second;
        const TInstance* best = nullptr;
        for (const TInstance& instance : service.Instances) {
            if (!instance.Resolved || instance.Resolved->Port == 0) continue;
            // false sorts before true, so IPv4 wins whatever the interface: (false, 3) comes
            // before (true, 2).
            if (!best || std::pair(!instance.Resolved->IPv4, instance.Interface) <
                             std::pair(!best->Resolved->IPv4, best->Interface))
                best = &instance;
        }
        // Instances still waiting for an answer keep the entry alive, and clearing Reported makes
        // a later answer count as new.
        if (!best) {
            if (service.Reported) PostRemoved(key);
            service.Reported.reset();
            if (service.Instances.empty()) Services.erase(entry);
            return;
        }
        const TResolved& resolved = *best->Resolved;
        TFoundRiffServer server{key, RiffServerText(service.Name, resolved.Txt),
                                RiffServerUrl(resolved.Host, resolved.Port, resolved.Txt)};
        // Answers that change nothing shown stop here. A new riff count alters the text and goes
        // out under the same key, which Found takes as a replacement.
        if (service.Reported == server) return;
        service.Reported = server;
        Post([server](TRiffServerBrowser& browser) { browser.Found(server); });
    }

    static void ServiceChanged(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                               const char*, const char* domain, AvahiLookupResultFlags,
                               void* data) {
        auto& self = *static_cast<TAvahiSide*>(data);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                self.Add(avahi_service_browser_get_client(browser), interface, protocol, name,
                         domain);
                break;
            case AVAHI_BROWSER_REMOVE:
                self.Remove(interface, protocol, name, domain);
                break;
            case AVAHI_BROWSER_FAILURE:
                self.Forget();
                self.ReportError(avahi_client_errno(avahi_service_browser_get_client(browser)));
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
            case AVAHI_BROWSER_ALL_FOR_NOW:
                break;
        }
    }

    // Comes again whenever the service's records change (a TXT record with a new riff count).
    static void Resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress* address, std::uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
        auto& self = *static_cast<TAvahiSide*>(data);
        for (auto entry = self.Services.begin(); entry != self.Services.end(); ++entry) {
            for (TInstance& instance : entry->second.Instances) {
                if (instance.Resolver != resolver) continue;
                // The old answer goes first, so a failed lookup or an address with no URL form
                // leaves the instance unresolved and Update can fall back on another.
                instance.Resolved.reset();
                if (event == AVAHI_RESOLVER_FOUND && address) {
                    if (std::optional<QString> host = UrlHost(*address))
                        instance.Resolved = TResolved{*host, address->proto == AVAHI_PROTO_INET,
                                                      port, TxtStrings(txt)};
                }
                self.Update(entry);
                // Update may have erased entry, so neither loop may go on.
                return;
            }
        }
    }
};

TRiffServerBrowser::TRiffServerBrowser(QObject* parent) : QObject(parent) {}

// The poll thread is stopped before the QObject goes, which drops the calls still queued.
TRiffServerBrowser::~TRiffServerBrowser() = default;

void TRiffServerBrowser::Start() {
    if (avahi_) return;
    // Built in full before its client is started, since the callbacks use its other members from
    // Avahi's thread.
    avahi_ = std::make_unique<TAvahiSide>(*this);
    avahi_->Avahi.Start();
}

// The list is brought up to date before the notification, which may destroy the browser.
void TRiffServerBrowser::Found(const TFoundRiffServer& server) {
    const auto known = std::find_if(servers_.begin(), servers_.end(),
                                    [&](const TFoundRiffServer& s) { return s.Key == server.Key; });
    if (known == servers_.end()) {
        servers_.push_back(server);
    } else {
        *known = server;
    }
    if (OnFound) OnFound(*this, server);
}

// key belongs to the queued call, not to the erased entry, so it is still valid for the handler.
void TRiffServerBrowser::Removed(const std::string& key) {
    std::erase_if(servers_, [&](const TFoundRiffServer& s) { return s.Key == key; });
    if (OnRemoved) OnRemoved(*this, key);
}

void TRiffServerBrowser::Unavailable(const QString& message) {
    if (OnUnavailable) OnUnavailable(*this, message);
}

}  // namespace kelvoro
