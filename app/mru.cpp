#include "app/mru.h"

#include <strings.h>
#include <sys/stat.h>

#include "base/settings_store.h"

namespace kelvoro {

namespace {

bool IsFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

TMru::~TMru() {
    Save();
}

std::string TMru::RecentKey() const {
    return "Software\\Fernwick\\" + keyName_ + "\\Recent";
}

int TMru::IndexOf(const std::string& path) const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (strcasecmp(files_[i].c_str(), path.c_str()) == 0) return static_cast<int>(i);
    }
    return -1;
}

void TMru::Loaded() {
    loaded_ = true;
    files_.clear();
    if (keyName_.empty()) return;
    for (int i = 0; i < maxEntries_; ++i) {
        const std::string name = std::to_string(i);
        const std::string path = RegReadString(rrCurrentUser, RecentKey(), name, "");
        if (path.empty()) continue;
        if (IsFile(path) && IndexOf(path) < 0) {
            files_.push_back(path);
        } else {
            RegWriteString(rrCurrentUser, RecentKey(), name, "");
        }
    }
}

// An entry that differs only in letter case is replaced by the path just given: on this system the
// two may name different files, and the one just opened is the one the user wants back.
void TMru::AddFile(std::string path) {
    const int index = IndexOf(path);
    if (index >= 0) files_.erase(files_.begin() + index);
    files_.insert(files_.begin(), std::move(path));
    while (static_cast<int>(files_.size()) > maxEntries_ && !files_.empty()) files_.pop_back();
}

void TMru::Save() const {
    if (!loaded_ || keyName_.empty()) return;
    for (std::size_t i = 0; i < files_.size(); ++i)
        RegWriteString(rrCurrentUser, RecentKey(), std::to_string(i), files_[i]);
}

}  // namespace kelvoro
