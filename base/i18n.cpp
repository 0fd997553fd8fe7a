#include "base/i18n.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace kelvoro {

namespace {

bool IsPlainCLocale(const char* name) {
    return name == nullptr || *name == '\0' || std::strcmp(name, "C") == 0 ||
           std::strcmp(name, "POSIX") == 0;
}

// C.UTF-8 and its like: the C locale with a character set, which names no language either.
bool NamesNoLanguage(const std::string& name) {
    const std::string base = name.substr(0, name.find_first_of(".@"));
    return IsPlainCLocale(base.c_str());
}

// Whether a LANGUAGE list already holds an English entry ("en", "en_GB", ...).
bool ListsEnglish(const std::string& languages) {
    std::size_t from = 0;
    while (from <= languages.size()) {
        const std::size_t end = std::min(languages.find(':', from), languages.size());
        const std::string_view entry = std::string_view(languages).substr(from, end - from);
        if (entry == "en" || entry.starts_with("en_") || entry.starts_with("en@")) return true;
        from = end + 1;
    }
    return false;
}

// The locale the user asked for messages, by the precedence of the C library.
std::string RequestedMessagesLocale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace

std::string DefaultLocaleDir() {
    std::array<char, 4096> path{};
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return "locale";
    std::string executable(path.data(), static_cast<std::size_t>(length));
    std::size_t slash = executable.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : executable.substr(0, slash);
    // Beside the program in a build tree; in the data folder of an installed one (bin/../share).
    const std::string beside = folder + "/locale";
    const std::string installed = folder + "/../share/kelvoro/locale";
    // A folder: /usr/bin/locale is the C library's locale program.
    auto isFolder = [](const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    if (!isFolder(beside) && isFolder(installed)) return installed;
    return beside;
}

std::string FormatText(const char* pattern, std::initializer_list<std::string_view> args) {
    const std::string_view text(pattern);
    std::string out;
    auto next = args.begin();
    std::size_t from = 0;
    for (std::size_t at = text.find("%s"); at != std::string_view::npos && next != args.end();
         at = text.find("%s", from)) {
        out.append(text.substr(from, at - from)).append(*next++);
        from = at + 2;
    }
    return out.append(text.substr(from));
}

void InitTranslations(const std::string& localeDir) {
    if (std::setlocale(LC_ALL, "") == nullptr) {
        // Some category names a locale the machine lacks: keep every category that works.
        std::setlocale(LC_ALL, "C.UTF-8");
        for (int category : {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES})
            std::setlocale(category, "");
    }
    // The languages reach gettext through LANGUAGE, so that a locale the machine lacks still names
    // its language. gettext ignores LANGUAGE under the plain C locale, and so do we: English.
    const std::string requested = RequestedMessagesLocale();
    const char* language = std::getenv("LANGUAGE");
    std::string languages;
    if (!IsPlainCLocale(requested.c_str())) {
        if (language != nullptr && *language != '\0')
            languages = language;
        else if (!NamesNoLanguage(requested))
            languages = requested.substr(0, requested.find_first_of(".@"));
    }
    // Some messages are French texts in the sources: the English catalogue, last in every list,
    // translates them wherever no earlier catalogue did.
    if (!ListsEnglish(languages)) languages += languages.empty() ? "en" : ":en";
    setenv("LANGUAGE", languages.c_str(), 1);
    if (IsPlainCLocale(std::setlocale(LC_MESSAGES, nullptr)))
        std::setlocale(LC_MESSAGES, "C.UTF-8");
    bindtextdomain(kTextDomain, localeDir.c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
    textdomain(kTextDomain);
}

std::string FormatText(const char* pattern, ...) {
    std::va_list args;
    va_start(args, pattern);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), pattern, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

}  // namespace kelvoro
