#pragma once
// The per-user folders of the XDG base directory rules: a variable that is unset or not an
// absolute path falls back to its default below $HOME.

#include <string>

namespace kelvoro {

// $XDG_CONFIG_HOME, else ~/.config.
std::string UserConfigHome();

// $XDG_DATA_HOME, else ~/.local/share.
std::string UserDataHome();

}  // namespace kelvoro
