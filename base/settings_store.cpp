#include "base/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "base/byte_order.h"
#include "base/user_dirs.h"

namespace kelvoro {
namespace {

// The file is meant to be read and, when need be, written by hand:
//   kelvoro-settings 1                          written first; a file without it reads the same
//   [Software\Fernwick\Kelvoro\Midi]          a key that exists, with its values below it
//   "Out"=sz:"Kelvoro Synthesizer"              a string (stored with its terminating zero)
//   "Repeat"=dword:1                            a 4-byte integer, in decimal
//   "Odd"=hex(4):0100                           any other type or size: the type, then the bytes
// In key paths, names and strings every byte below 0x20, 0x7F and above, and % " [ ] = are written
// as %XX; everything else stands as it is. Reading forgives what hand editing brings: a missing
// first line, a UTF-8 byte order mark, Windows line ends, blanks around a line and around "=".
constexpr const char* kMagic = "kelvoro-settings 1";
// First lines of this and of later versions of the format, which are read with the same syntax.
constexpr const char* kMagicPrefix = "kelvoro-settings ";
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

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

bool SameText(const std::string& a, const std::string& b) {
    return Lower(a) == Lower(b);
}

// Without the blanks (spaces, tabs, the CR of a Windows line end) at either end.
std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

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

std::string Escape(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = bytes[i];
        if (c < 0x20 || c >= 0x7F || c == '%' || c == '"' || c == '[' || c == ']' || c == '=') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Escape(const std::string& text) {
    return Escape(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = Nibble(text[i + 1]);
        const int lo = Nibble(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// "text" -> text, unescaped; nullopt unless the field is exactly one quoted text.
std::optional<std::string> Quoted(const std::string& field) {
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::nullopt;
    const std::string inner = field.substr(1, field.size() - 2);
    if (inner.find('"') != std::string::npos) return std::nullopt;
    return Unescape(inner);
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> ParseHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = Nibble(text[i]);
        const int lo = Nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::vector<std::uint8_t> LittleEndian(std::int32_t value) {
    std::vector<std::uint8_t> bytes;
    AppendLE32(bytes, static_cast<std::uint32_t>(value));
    return bytes;
}

// Parses the part after '=' of a value line.
std::optional<TValue> ParseData(const std::string& data) {
    TValue value;
    if (data.rfind("sz:", 0) == 0) {
        auto text = Quoted(data.substr(3));
        if (!text) return std::nullopt;
        value.Type = rtString;
        value.Data.assign(text->begin(), text->end());
        value.Data.push_back(0);
        return value;
    }
    if (data.rfind("dword:", 0) == 0) {
        const std::string digits = data.substr(6);
        char* end = nullptr;
        errno = 0;
        const long long number = std::strtoll(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || errno != 0 || number < INT32_MIN ||
            number > UINT32_MAX)
            return std::nullopt;
        value.Type = rtInteger;
        value.Data = LittleEndian(static_cast<std::int32_t>(static_cast<std::uint32_t>(number)));
        return value;
    }
    if (data.rfind("hex(", 0) == 0) {
        const std::size_t close = data.find("):");
        if (close == std::string::npos) return std::nullopt;
        const std::string type = data.substr(4, close - 4);
        char* end = nullptr;
        const unsigned long number = std::strtoul(type.c_str(), &end, 10);
        auto bytes = ParseHex(data.substr(close + 2));
        if (type.empty() || *end != '\0' || number > UINT32_MAX || !bytes) return std::nullopt;
        value.Type = static_cast<std::uint32_t>(number);
        value.Data = std::move(*bytes);
        return value;
    }
    return std::nullopt;
}

std::string ConfigDir() { return UserConfigHome() + "/Fernwick"; }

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

// Reads the store; a missing or unreadable file is an empty store, and lines that do not parse are
// skipped so that one damaged value does not lose the others.
TStore ReadStore(const std::string& path) {
    TStore store;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::optional<std::string> key;
    for (bool first = true; std::getline(in, line); first = false) {
        if (first && line.rfind(kByteOrderMark, 0) == 0) line.erase(0, 3);
        line = Trimmed(line);
        if (first && line.rfind(kMagicPrefix, 0) == 0) continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            key = Unescape(line.substr(1, line.size() - 2));
            if (key && !KeyIn(store, *key)) store.Keys.push_back(*key);
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!key || equals == std::string::npos) continue;
        auto name = Quoted(Trimmed(line.substr(0, equals)));
        auto value = ParseData(Trimmed(line.substr(equals + 1)));
        if (!name || !value || FindValue(store, *key, *name) != nullptr) continue;
        value->Key = *key;
        value->Name = *name;
        store.Values.push_back(std::move(*value));
    }
    return store;
}

std::string Serialize(const TStore& store) {
    std::string out = std::string(kMagic) + "\n";
    for (const std::string& key : store.Keys) {
        // Appended piece by piece: "literal" + string trips a false -Wrestrict in GCC 12 at -O3.
        out += '[';
        out += Escape(key);
        out += "]\n";
        for (const TValue& v : store.Values) {
            if (!SameText(v.Key, key)) continue;
            out += '"';
            out += Escape(v.Name);
            out += "\"=";
            if (v.Type == rtString && !v.Data.empty() && v.Data.back() == 0) {
                out += "sz:\"";
                out += Escape(v.Data.data(), v.Data.size() - 1);
                out += "\"\n";
            } else if (v.Type == rtInteger && v.Data.size() == 4) {
                const auto number = static_cast<std::int32_t>(ReadLE32(v.Data.data()));
                out += "dword:" + std::to_string(number) + "\n";
            } else {
                out += "hex(" + std::to_string(v.Type) + "):" + HexBytes(v.Data) + "\n";
            }
        }
    }
    return out;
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

std::string SettingsStorePath() {
    return ConfigDir() + "/settings";
}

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
    // Only a stored integer counts: a 4-byte string such as "abc" and its zero is no number.
    if (value == nullptr || value->Type != rtInteger || value->Data.size() != 4)
        return defaultValue;
    return static_cast<std::int32_t>(ReadLE32(value->Data.data()));
}

bool RegWriteInteger(TRegRoot, const std::string& key, const std::string& name,
                     std::int32_t value) {
    return WriteValue(key, name, rtInteger, LittleEndian(value));
}

bool RegWriteRaw(TRegRoot, const std::string& key, const std::string& name, TRegValueType type,
                 const std::vector<std::uint8_t>& data) {
    return WriteValue(key, name, type, data);
}

}  // namespace kelvoro
