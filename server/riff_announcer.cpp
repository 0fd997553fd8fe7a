/*
 * Publishes the server as a DNS-SD service through the Avahi daemon. Plain functions turn the
 * options into an instance name, TXT entries and the interface to announce on; TAvahiSide hands
 * these to Avahi in one entry group. Register fills and commits the group, GroupChanged hears the
 * outcome and, after a name collision, renames and registers again. UpdateCount renews the TXT
 * entries when the number of riffs changes, and Lost drops the group so that a later Register
 * starts afresh.
 */
#include "server/riff_announcer.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>

#include "base/avahi_client.h"
#include "base/i18n.h"
#include "base/windows1252.h"
#include "server/riff_server.h"

namespace kelvoro {

namespace {

// Counted in bytes, so a name with accented letters runs out sooner than one in ASCII.
constexpr std::size_t kMaxLabel = 63;      // bytes of one DNS label: the instance name
constexpr std::size_t kMaxTxtEntry = 255;  // bytes of one TXT string
// A name held elsewhere is replaced by the next alternative; past these, the server stays quiet.
constexpr int kMaxRenames = 50;

// Strict check: besides broken sequences it refuses overlong forms, surrogates and anything above
// 0x10FFFF. Empty text is valid.
bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // The mask keeps the payload bits of the lead byte. 0xC0 and 0xC1 are left out because
            // they could only start overlong forms of ASCII.
            length = 2, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07;
        } else {
            return false;
        }
        // A character cut off at the end of the text; the test must precede the loop, which reads
        // all its bytes.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each further byte adds six bits: E2 80 94 goes from 0x2 to 0x80 to 0x2014.
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point that needs this many bytes. E0 80 AF decodes to 0x2F, below
        // 0x800, and is refused as overlong.
        const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Control characters would end up in the names other machines show.
std::string WithoutControls(std::string text) {
    // Going byte by byte is right for UTF-8 too, since no byte of a multi-byte character is below
    // 0x80.
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    return text;
}

std::string AuthorText(std::string_view author1252) {
    return WithoutControls(Windows1252ToUtf8(author1252, '?'));
}

// The file's base name. D-Bus takes valid UTF-8 only; a name of another encoding is most likely
// the Windows-1252 of older collections.
std::string CollectionText(const std::string& collectionPath) {
    // Only the last extension goes, whatever it is: "songs.old.kvr" gives "songs.old".
    std::string name = std::filesystem::path(collectionPath).stem().string();
    if (!IsValidUtf8(name)) name = Windows1252ToUtf8(name, '?');
    return WithoutControls(std::move(name));
}

// The address must be IPv4 or IPv6, as anything but AF_INET is read as IPv6; ScopeOf checks the
// family first. For IPv4 the top byte decides: 0x7F000001 >> 24 is 127.
bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a);
}

bool IsWildcard(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a);
}

// Compares the addresses alone; ports play no part.
bool SameAddress(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// The defaults mean every interface and both protocols to Avahi.
struct TAnnounceScope {
    AvahiIfIndex Interface = AVAHI_IF_UNSPEC;
    AvahiProtocol Protocol = AVAHI_PROTO_UNSPEC;
};

// The interface that carries the address the server listens on (the first one the name gives, as
// the server takes it), and its protocol; every interface for a wildcard, an empty address or one
// no interface carries.
TAnnounceScope ScopeOf(const std::string& bindAddress) {
    if (bindAddress.empty()) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // A name that cannot be resolved widens the announcement to every interface instead of
    // stopping it.
    if (::getaddrinfo(bindAddress.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    TAnnounceScope scope;
    const sockaddr* address = found->ai_addr;
    const int family = address->sa_family;
    ifaddrs* interfaces = nullptr;
    if ((family == AF_INET || family == AF_INET6) && !IsWildcard(address) &&
        ::getifaddrs(&interfaces) == 0) {
        const bool loopback = IsLoopback(address);
        for (ifaddrs* i = interfaces; i; i = i->ifa_next) {
            // getifaddrs also lists interfaces that have no address, with a null pointer here.
            if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
            // Every 127.x.y.z is the loopback interface's, though it lists 127.0.0.1 alone.
            if (loopback ? (i->ifa_flags & IFF_LOOPBACK) != 0 : SameAddress(i->ifa_addr, address)) {
                // Index 0 means the system no longer knows the interface, and the scope then keeps
                // its defaults.
                if (const unsigned index = ::if_nametoindex(i->ifa_name); index != 0) {
                    scope.Interface = static_cast<AvahiIfIndex>(index);
                    scope.Protocol = family == AF_INET ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
                }
                break;
            }
        }
        ::freeifaddrs(interfaces);
    }
    ::freeaddrinfo(found);
    return scope;
}

// An AvahiStringList, freed with it.
struct TTxtList {
    AvahiStringList* List = nullptr;
    explicit TTxtList(const std::vector<std::string>& entries) {
        // Avahi puts each new entry at the head of its list, so walking backwards keeps the given
        // order, with txtvers first.
        for (auto e = entries.rbegin(); e != entries.rend(); ++e)
            List = avahi_string_list_add_arbitrary(
                List, reinterpret_cast<const std::uint8_t*>(e->data()), e->size());
    }
    ~TTxtList() { avahi_string_list_free(List); }
    // A copy would free the same list twice.
    TTxtList(const TTxtList&) = delete;
    TTxtList& operator=(const TTxtList&) = delete;
};

}  // namespace

std::string CutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // If the first byte left out continues a character, the cut moves back to that character's
    // lead byte and drops it whole. The bytes 61 C3 A9 cut to 2 start at A9, step back to C3 and
    // leave just 61.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

std::string RiffServiceName(std::string_view author1252, const std::string& collectionPath) {
    const std::string author = AuthorText(author1252);
    std::string collection = CollectionText(collectionPath);
    // A service needs a name that is not empty.
    if (collection.empty()) collection = "Kelvoro";
    // The collection stands last, so a name that is too long loses the end of the collection
    // before any of the author.
    return CutUtf8(author.empty() ? collection : author + " \u2014 " + collection, kMaxLabel);
}

std::vector<std::string> RiffServiceTxt(std::string_view author1252,
                                        const std::string& collectionPath, int riffCount) {
    auto entry = [](std::string key, std::string_view value) {
        key += '=';
        // The key already includes its "=", which counts towards the limit: "author=" takes 7
        // bytes and leaves 248 for the value.
        return key + CutUtf8(value, kMaxTxtEntry - key.size());
    };
    std::vector<std::string> txt{"txtvers=1", "path=/kelvoro/"};
    if (const std::string author = AuthorText(author1252); !author.empty())
        txt.push_back(entry("author", author));
    txt.push_back(entry("collection", CollectionText(collectionPath)));
    // A negative count means that it is not known, and the entry is left out.
    if (riffCount >= 0) txt.push_back("riffs=" + std::to_string(riffCount));
    return txt;
}

TRiffAnnouncement AnnouncementOf(const TRiffServerOptions& options, TRiffServer& server) {
    TRiffAnnouncement announcement;
    announcement.Author = options.Author;
    announcement.CollectionPath = options.CollectionPath;
    // Taken from the server and not from the options, where port 0 stands for any free one.
    announcement.Port = server.Port();
    announcement.BindAddress = options.BindAddress;
    // Holds a reference, so the server must outlive the announcer. The catalogue is fetched anew
    // at each call, which lets the count follow the collection.
    announcement.RiffCount = [&server] {
        const auto catalogue = server.Collection().Current();
        return catalogue ? catalogue->Count() : 0;
    };
    announcement.Notice = options.Notice;
    return announcement;
}

// Everything below runs on Avahi's thread, under its lock, once the client has started.
struct TRiffAnnouncer::TAvahiSide {
    // Declared first, because Scope and Name are initialised from it once the constructor's
    // parameter has been moved away.
    TRiffAnnouncement Announcement;
    TAnnounceScope Scope;
    std::string Name;
    std::string AnnouncedName;  // the last name reported as announced
    int RiffCount = -1;
    // Counts over the whole life of the object; a successful registration does not reset it.
    int Renames = 0;
    bool Reported = false;  // the one report of a failure made
    // Null until the first Register and again after Lost.
    AvahiEntryGroup* Group = nullptr;
    // Last: its thread stops before the members above go.
    TAvahiClient Avahi{{[this](AvahiClient* client) { Register(client); },
                        [this] {
                            // Resetting empties the group but keeps it, so the next Register finds
                            // it empty and fills it again.
                            if (Group) avahi_entry_group_reset(Group);
                        },
                        [this](int error) { Lost(error); }}};

    explicit TAvahiSide(TRiffAnnouncement announcement)
        : Announcement(std::move(announcement)),
          Scope(ScopeOf(Announcement.BindAddress)),
          Name(RiffServiceName(Announcement.Author, Announcement.CollectionPath)) {
        // Runs before the client is started, so the first registration already carries the count.
        // UpdateCount is scheduled only when there is a function for it to call.
        if (Announcement.RiffCount) {
            RiffCount = Announcement.RiffCount();
            Avahi.Repeat(Announcement.CountInterval, [this] { UpdateCount(); });
        }
    }

    void Report(const std::string& text) {
        if (Announcement.Notice) Announcement.Notice(text);
    }
    void ReportOnce(const std::string& text) {
        // One flag covers all failures: after the first report, later ones are silent. News of a
        // successful announcement goes through Report and is not held back.
        if (!Reported) Report(text);
        Reported = true;
    }
    void Failed(int error) {
        ReportOnce(FormatText(_("Not announced on the local network: %s"), avahi_strerror(error)));
    }

    void Lost(int error) {
        // The group belongs to the client that failed. With the pointer cleared, Register makes a
        // new one for the client it is given next.
        if (Group) avahi_entry_group_free(Group);
        Group = nullptr;
        if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DISCONNECTED) {
            ReportOnce(
                _("No Avahi daemon: the server is not announced on the local network "
                  "(students type its address)."));
        } else {
            Failed(error);
        }
    }

    std::vector<std::string> Txt() const {
        return RiffServiceTxt(Announcement.Author, Announcement.CollectionPath, RiffCount);
    }

    void Register(AvahiClient* client) {
        if (!Group) Group = avahi_entry_group_new(client, &GroupChanged, this);
        if (!Group) return Failed(avahi_client_errno(client));
        // A group that holds the service already is left alone; adding it again would collide with
        // itself.
        if (!avahi_entry_group_is_empty(Group)) return;
        const TTxtList txt(Txt());
        int error = 0;
        // A collision within this machine is returned at once and handled in this loop; one with
        // another machine comes later, through GroupChanged. Rename ends the loop when it gives
        // up.
        while ((error = avahi_entry_group_add_service_strlst(
                    Group, Scope.Interface, Scope.Protocol, AvahiPublishFlags(0), Name.c_str(),
                    kRiffServiceType, nullptr, nullptr, Announcement.Port, txt.List)) ==
               AVAHI_ERR_COLLISION) {
            // A name this machine's daemon already holds for another service.
            if (!Rename()) return;
        }
        // Avahi announces nothing until the group is committed, and that is done only when the
        // service was added.
        if (error == 0) error = avahi_entry_group_commit(Group);
        if (error < 0) Failed(error);
    }

    bool Rename() {
        // Calls 1 to 50 choose a new name; the 51st reports the collision and gives up.
        if (++Renames > kMaxRenames) {
            Failed(AVAHI_ERR_COLLISION);
            return false;
        }
        char* next = avahi_alternative_service_name(Name.c_str());
        if (!next) return false;
        Name = CutUtf8(next, kMaxLabel);
        // Avahi allocated the string, so its own function frees it, after Name has taken a copy.
        avahi_free(next);
        return true;
    }

    void UpdateCount() {
        const int count = Announcement.RiffCount();
        if (count == RiffCount) return;
        // Stored even when nothing is registered now, so that a later Register announces the new
        // count.
        RiffCount = count;
        if (!Group || avahi_entry_group_is_empty(Group)) return;
        const TTxtList txt(Txt());
        // Changes the TXT entries in place: the service is not withdrawn and needs no new commit.
        // Interface, protocol, name and type must be those it was added with, as they tell Avahi
        // which service is meant.
        if (const int error = avahi_entry_group_update_service_txt_strlst(
                Group, Scope.Interface, Scope.Protocol, AvahiPublishFlags(0), Name.c_str(),
                kRiffServiceType, nullptr, txt.List);
            error < 0)
            Failed(error);
    }

    // Avahi calls a plain function, so the object comes back through data, the pointer given when
    // the group was made.
    static void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
        auto& self = *static_cast<TAvahiSide*>(data);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                // Coming back under the same name, after a reset for instance, is not reported
                // again.
                if (self.Name != self.AnnouncedName)
                    self.Report(FormatText(_("Announced on the local network as \"%s\""),
                                           self.Name.c_str()));
                self.AnnouncedName = self.Name;
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another machine holds the name.
                avahi_entry_group_reset(group);
                // Works only because the group has just been reset: Register returns at once for a
                // group that is not empty.
                if (self.Rename()) self.Register(avahi_entry_group_get_client(group));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self.Failed(avahi_client_errno(avahi_entry_group_get_client(group)));
                break;
            // Steps on the way, with nothing to do; the outcome arrives as one of the states
            // above.
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }
};

TRiffAnnouncer::TRiffAnnouncer(TRiffAnnouncement announcement)
    : avahi_(std::make_unique<TAvahiSide>(std::move(announcement))) {
    // Started only when the whole TAvahiSide exists, since the callbacks may run at once on the
    // other thread and use its members.
    avahi_->Avahi.Start();
}

// Defined here, where TAvahiSide is a complete type, as the unique_ptr needs that to delete it.
TRiffAnnouncer::~TRiffAnnouncer() = default;

}  // namespace kelvoro
