#pragma once
// TMru: the recently opened collections, most recent first, kept in the per-user settings below
// "Software\Fernwick\<KeyName>\Recent" as string values "0", "1", ... Paths compare without regard
// to letter case. Loaded once by Loaded(), saved when destroyed. Qt-free.
// Not thread-safe: used from the window thread only.

#include <string>
#include <vector>

namespace kelvoro {

class TMru {
  public:
    TMru() = default;
    ~TMru();
    TMru(const TMru&) = delete;
    TMru& operator=(const TMru&) = delete;

    const std::string& KeyName() const { return keyName_; }
    void SetKeyName(const std::string& name) { keyName_ = name; }
    int MaxEntries() const { return maxEntries_; }
    void SetMaxEntries(int count) { maxEntries_ = count; }

    // Reads the stored list, once the properties are set. Missing files and duplicates are dropped
    // from the list and their stored values cleared.
    void Loaded();
    void AddFile(std::string path);
    const std::vector<std::string>& Files() const { return files_; }
    // Writes the list now (the destructor does it too).
    void Save() const;

  private:
    std::string RecentKey() const;
    int IndexOf(const std::string& path) const;

    std::string keyName_;
    int maxEntries_ = 5;
    std::vector<std::string> files_;
    bool loaded_ = false;
};

}  // namespace kelvoro
