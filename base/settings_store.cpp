#include "base/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace kelvoro {
namespace {

// File layout, one record a line, every text hex-encoded so that any byte survives:
//   kelvoro-settings 1
//   K <key>                          a key that exists
//   V <key> <name> <type> <data>     a value; type is the decimal TRegValueType
constexpr const char* kMagic = "kelvoro-settings 1";

struct TValue {
    std::string Key;
    std::string Name;
    std::uint32_t Type = rtString;
    std::vector<std::uint8_t> Data;
};

struct TStore {
    std::vector<std::string> Keys;
    std::vector<TValue> Values;
};

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool SameText(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Splits a key path into its segments; nullopt when a segment is empty (such a key cannot exist).
std::optional<std::vector<std::string>> Segments(const std::string& key) {
    std::vector<std::string> out;
    std::string current;
    for (char c : key) {
        if (c == '\\') {
            if (current.empty()) return std::nullopt;
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (current.empty()) return std::nullopt;
    out.push_back(current);
    return out;
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2 + 1);
    out += '#';  // keeps an empty text a visible field
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string Hex(const std::string& text) {
    return Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<std::vector<std::uint8_t>> Unhex(const std::string& field) {
    if (field.empty() || field[0] != '#' || field.size() % 2 != 1) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 1; i + 1 < field.size(); i += 2) {
        int hi = nibble(field[i]);
        int lo = nibble(field[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::optional<std::string> UnhexText(const std::string& field) {
    auto bytes = Unhex(field);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::string ConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/Fernwick";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/Fernwick";
}

// Reads the store; a missing or unreadable file is an empty store, and lines that do not parse are
// skipped so that one damaged value does not lose the others.
TStore ReadStore(const std::string& path) {
    TStore store;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != kMagic) return store;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "K") {
            std::string key;
            fields >> key;
            if (auto text = UnhexText(key)) store.Keys.push_back(*text);
        } else if (tag == "V") {
            std::string key, name, data;
            std::uint32_t type = 0;
            fields >> key >> name >> type >> data;
            auto keyText = UnhexText(key);
            auto nameText = UnhexText(name);
            auto bytes = Unhex(data);
            if (fields && keyText && nameText && bytes) {
                store.Values.push_back({*keyText, *nameText, type, std::move(*bytes)});
            }
        }
    }
    return store;
}

std::string Serialize(const TStore& store) {
    std::string out = std::string(kMagic) + "\n";
    for (const std::string& key : store.Keys) out += "K " + Hex(key) + "\n";
    for (const TValue& v : store.Values) {
        out += "V " + Hex(v.Key) + " " + Hex(v.Name) + " " + std::to_string(v.Type) + " " +
               Hex(v.Data.data(), v.Data.size()) + "\n";
    }
    return out;
}

bool KeyIn(const TStore& store, const std::string& key) {
    for (const std::string& k : store.Keys) {
        if (SameText(k, key)) return true;
    }
    return false;
}

const TValue* FindValue(const TStore& store, const std::string& key, const std::string& name) {
    for (const TValue& v : store.Values) {
        if (SameText(v.Key, key) && SameText(v.Name, name)) return &v;
    }
    return nullptr;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class TFd {
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool MakeDirs(const std::string& dir) {
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Read-modify-write of the store under an exclusive lock on a lock file beside it (an
// open-file-description lock, so no other descriptor of this process can drop it), replacing the
// file by a synced temporary so that readers see the old or the new store, never half of one.
bool ChangeStore(const std::function<bool(TStore&)>& change) {
    const std::string dir = ConfigDir();
    if (!MakeDirs(dir)) return false;
    TFd lock(::open((dir + "/settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.Get() < 0) return false;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(lock.Get(), F_OFD_SETLKW, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;

    const std::string path = dir + "/settings";
    TStore store = ReadStore(path);
    if (!change(store)) return false;

    std::string temp = dir + "/settings.XXXXXX";
    TFd out(::mkstemp(temp.data()));
    if (out.Get() < 0) return false;
    bool ok = ::fchmod(out.Get(), 0600) == 0 && WriteAll(out.Get(), Serialize(store)) &&
              ::fsync(out.Get()) == 0;
    ok = ::close(out.Release()) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    TFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() >= 0) ::fsync(dirFd.Get());
    return true;  // the lock goes with the lock file's descriptor
}

bool WriteValue(const std::string& key, const std::string& name, std::uint32_t type,
                std::vector<std::uint8_t> data) {
    auto segments = Segments(key);
    if (!segments) return false;
    return ChangeStore([&](TStore& store) {
        std::string path;
        for (const std::string& segment : *segments) {
            path += path.empty() ? segment : "\\" + segment;
            if (!KeyIn(store, path)) store.Keys.push_back(path);
        }
        for (TValue& v : store.Values) {
            if (SameText(v.Key, key) && SameText(v.Name, name)) {
                v.Type = type;
                v.Data = std::move(data);
                return true;
            }
        }
        store.Values.push_back({key, name, type, std::move(data)});
        return true;
    });
}

}  // namespace

std::string SettingsStorePath() { return ConfigDir() + "/settings"; }

bool RegKeyExists(TRegRoot, const std::string& key) {
    return Segments(key) && KeyIn(ReadStore(SettingsStorePath()), key);
}

std::string RegReadString(TRegRoot, const std::string& key, const std::string& name,
                          const std::string& defaultValue) {
    TStore store = ReadStore(SettingsStorePath());
    const TValue* value = FindValue(store, key, name);
    if (value == nullptr) return defaultValue;
    // The stored text ends with its terminating zero, which is dropped; the type is not checked.
    if (value->Data.empty()) return std::string();
    return std::string(value->Data.begin(), value->Data.end() - 1);
}

bool RegWriteString(TRegRoot, const std::string& key, const std::string& name,
                    const std::string& value) {
    std::vector<std::uint8_t> data(value.begin(), value.end());
    data.push_back(0);
    return WriteValue(key, name, rtString, std::move(data));
}

std::int32_t RegReadInteger(TRegRoot, const std::string& key, const std::string& name,
                            std::int32_t defaultValue) {
    TStore store = ReadStore(SettingsStorePath());
    const TValue* value = FindValue(store, key, name);
    if (value == nullptr || value->Data.size() != 4) return defaultValue;
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | value->Data[static_cast<std::size_t>(i)];
    return static_cast<std::int32_t>(bits);
}

bool RegWriteInteger(TRegRoot, const std::string& key, const std::string& name, std::int32_t value) {
    auto bits = static_cast<std::uint32_t>(value);
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                   static_cast<std::uint8_t>(bits >> 16),
                                   static_cast<std::uint8_t>(bits >> 24)};
    return WriteValue(key, name, rtInteger, std::move(data));
}

bool RegWriteRaw(TRegRoot, const std::string& key, const std::string& name, TRegValueType type,
                 const std::vector<std::uint8_t>& data) {
    return WriteValue(key, name, type, data);
}

}  // namespace kelvoro
