// The request fields every student's machine (or anything on the network) sends the riff server:
// If-None-Match and If-Modified-Since. Any bytes must parse without fault, and what parses must
// hold up: a date read back from its own HTTP-date is the same second, a tag always matches a list
// that names it and "*".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string_view field = text.substr(0, split);
    const std::string_view etag =
        split == std::string_view::npos ? "\"x\"" : text.substr(split + 1);

    if (const auto seconds = kelvoro::ParseHttpDate(field)) {
        const auto again = kelvoro::ParseHttpDate(kelvoro::HttpDate(*seconds));
        if (!again || *again != *seconds) std::abort();
    }
    const bool matches = kelvoro::EntityTagListMatches(field, etag);
    kelvoro::TConditions conditions;
    conditions.IfNoneMatch = std::string(field);
    if (kelvoro::NotModified(conditions, etag, 0) != matches) std::abort();
    conditions.IfNoneMatch.reset();
    conditions.IfModifiedSince = std::string(field);
    (void)kelvoro::NotModified(conditions, etag, 1766000000);
    // A well-formed strong tag is named by itself, by "*" and inside a list.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' &&
        etag.substr(1, etag.size() - 2).find_first_of("\"\\ ,\t\r\n") == std::string_view::npos) {
        const std::string tag(etag);
        bool printable = true;
        for (char c : tag)
            printable = printable && static_cast<unsigned char>(c) > 0x20 && c != 0x7F;
        if (printable &&
            (!kelvoro::EntityTagListMatches(tag, tag) || !kelvoro::EntityTagListMatches("*", tag) ||
             !kelvoro::EntityTagListMatches("\"a\", W/" + tag, tag)))
            std::abort();
    }
    return 0;
}
