#pragma once
// Translation of user-visible texts through GNU gettext (the libintl of glibc), text domain "default".
// Wrap every user-visible literal in _() where it is shown, and in N_() where it is only stored and
// translated later; both are extraction keywords of the catalogue check. Texts that must stay as they
// are (drop-down list items, names stored in the settings) are simply not wrapped.

#include <libintl.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelvoro {

inline constexpr const char* kTextDomain = "default";

// format_arg: the compiler checks a translated printf template's arguments against the msgid's.
[[gnu::format_arg(1)]] inline const char* _(const char* msgid) {
    return dgettext(kTextDomain, msgid);
}

// Marks a text for extraction without translating it here.
constexpr const char* N_(const char* msgid) { return msgid; }

// A message from a translated template: each "%s" takes the next argument, in order. The arguments
// are not scanned again, so a file name holding "%s" stays as it is.
std::string FormatText(const char* pattern, std::initializer_list<std::string_view> args);
// A message from a translated printf template, checked by the compiler against its arguments;
// msgfmt checks the translations' placeholders against the English ones.
std::string FormatText(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Folder "locale" beside the running executable, or share/kelvoro/locale of an installed one.
std::string DefaultLocaleDir();

// Binds the domain to localeDir/<lang>/LC_MESSAGES/default.mo with UTF-8 output, the language taken
// from the user's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG). When that locale is not installed
// on the machine the texts are still translated: the language is kept and only the C library's
// locale falls back to C.UTF-8. A locale that names no language (C, POSIX, C.UTF-8, none) reads
// English, and the English catalogue is the last resort of every language, since some msgids are
// French texts. Sets LANGUAGE for the process. Call once at start, before any text is translated.
void InitTranslations(const std::string& localeDir = DefaultLocaleDir());

}  // namespace kelvoro
