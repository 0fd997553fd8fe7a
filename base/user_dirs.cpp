/*
 * Looks the folders up in the environment at each call; nothing is cached or created on disk.
 */
#include "base/user_dirs.h"

#include <cstdlib>

namespace kelvoro {
namespace {

std::string XdgHome(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    // An empty value fails this test too, its first character being the terminator.
    if (value != nullptr && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + fallbackBelowHome;
}

}  // namespace

std::string UserConfigHome() { return XdgHome("XDG_CONFIG_HOME", "/.config"); }

std::string UserDataHome() { return XdgHome("XDG_DATA_HOME", "/.local/share"); }

}  // namespace kelvoro
