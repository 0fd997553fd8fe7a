#pragma once
// Switches the language of the running test, as a user's locale would set it at start.

#include <libintl.h>

#include <cstdlib>

#include "base/i18n.h"

// glibc drops its cache of looked-up translations when this counter changes.
extern "C" int _nl_msg_cat_cntr;

namespace kelvoro::test {

inline void UseLocale(const char* lang, const char* language = nullptr) {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(variable);
    setenv("LANG", lang, 1);
    if (language != nullptr) setenv("LANGUAGE", language, 1);
    InitTranslations();
    ++_nl_msg_cat_cntr;
}

}  // namespace kelvoro::test
