#pragma once
// What lets a web cache or a browser keep the server's answers (HTTP validators): the dates of
// Last-Modified and If-Modified-Since, entity-tag lists, and whether a GET or HEAD is answered
// 304 Not Modified. Plain functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvoro {

// An HTTP-date ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since 1970 UTC; English whatever the
// locale.
std::string HttpDate(std::int64_t seconds);

// Seconds since 1970 of an HTTP-date in any of the three forms a recipient must accept
// (IMF-fixdate, RFC 850 and asctime); nothing for any other text.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// Whether an If-None-Match field value ("*" or a list of entity tags, weak or strong) names the
// entity tag etag, by weak comparison, as for GET and HEAD. A malformed list names nothing.
bool EntityTagListMatches(std::string_view fieldValue, std::string_view etag);

// The conditions of a request; field values of repeated If-None-Match lines joined by commas.
struct TConditions {
    std::optional<std::string> IfNoneMatch;
    std::optional<std::string> IfModifiedSince;
};

// Whether a GET or HEAD of the resource with these validators is answered 304: by If-None-Match
// when the request has one, else by If-Modified-Since when its date is valid and the resource has
// not been modified after it.
bool NotModified(const TConditions& conditions, std::string_view etag, std::int64_t modified);

}  // namespace kelvoro
