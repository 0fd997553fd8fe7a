#pragma once
// The per-user settings store: named, typed values below backslash-separated key paths
// ("Software\Fernwick\Kelvoro\Setup"). It lives in one file, $XDG_CONFIG_HOME/Fernwick/settings
// (~/.config when XDG_CONFIG_HOME is unset). Key paths and value names compare without regard to
// ASCII case. Writes replace the file atomically under an inter-process lock, so two running
// copies of the application never lose each other's values. Nothing here raises: a read gives its
// default, a failed write gives false.
// Thread-safe (each call reads or rewrites the file whole).

#include <cstdint>
#include <string>
#include <vector>

namespace kelvoro {

// The root below which key paths are looked up. Only the current user's root exists.
enum TRegRoot { rrCurrentUser };

// Value types as stored.
enum TRegValueType : std::uint32_t { rtString = 1, rtBinary = 3, rtInteger = 4 };

std::string RegReadString(TRegRoot root, const std::string& key, const std::string& name,
                          const std::string& defaultValue);
bool RegWriteString(TRegRoot root, const std::string& key, const std::string& name,
                    const std::string& value);
std::int32_t RegReadInteger(TRegRoot root, const std::string& key, const std::string& name,
                            std::int32_t defaultValue);
bool RegWriteInteger(TRegRoot root, const std::string& key, const std::string& name,
                     std::int32_t value);

// Stores any bytes with any type; for values other programs or older versions may have left.
bool RegWriteRaw(TRegRoot root, const std::string& key, const std::string& name, TRegValueType type,
                 const std::vector<std::uint8_t>& data);
// True when the key exists (was created by a write).
bool RegKeyExists(TRegRoot root, const std::string& key);

// The store file in use: $XDG_CONFIG_HOME/Fernwick/settings.
std::string SettingsStorePath();

}  // namespace kelvoro
