/*
 * Decides whether a client's cached copy is still current, and converts between Unix seconds and
 * HTTP date text. NotModified is where a request's conditions are weighed: an entity tag list goes
 * to EntityTagListMatches, and only without one is the date read by ParseHttpDate and compared.
 * ParseHttpDate tries three layouts in turn and hands the fields to Seconds for range checks and
 * conversion, while HttpDate writes just the first of them. Malformed conditions count as no
 * match, so the copy is then not reported as current.
 */
#include "server/http_cache.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace kelvoro {

namespace {

using namespace std::chrono;

// Sunday comes first because weekday::c_encoding() numbers it 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an HTTP-date left to right; every step fails on anything but what it expects.
class TDateReader {
  public:
    explicit TDateReader(std::string_view text) : rest_(text) {}

    // Consumes the text only on a match, so Name can try its candidates one after another at the
    // same place.
    bool Literal(std::string_view text) {
        if (!rest_.starts_with(text)) return false;
        rest_.remove_prefix(text.size());
        return true;
    }
    // Exactly `digits` decimal digits; a leading space stands for a zero where padded is true.
    bool Number(std::size_t digits, int& value, bool padded = false) {
        if (rest_.size() < digits) return false;
        value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = rest_[i];
            // Skipping the space leaves value at 0, so " 6" reads as 6.
            if (padded && i == 0 && c == ' ') continue;
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(digits);
        return true;
    }
    template <std::size_t N>
    bool Name(const std::array<std::string_view, N>& names, int& index) {
        // The first match wins, which works because no name in a table is the beginning of
        // another.
        for (std::size_t i = 0; i < N; ++i) {
            if (Literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    // hour ":" minute ":" second
    bool Time(int& hour, int& minute, int& second) {
        return Number(2, hour) && Literal(":") && Number(2, minute) && Literal(":") &&
               Number(2, second);
    }
    bool AtEnd() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

std::optional<std::int64_t> Seconds(int yearNumber, int monthIndex, int dayNumber, int hour,
                                    int minute, int second) {
    const year_month_day date{year{yearNumber}, month{static_cast<unsigned>(monthIndex + 1)},
                              day{static_cast<unsigned>(dayNumber)}};
    // date.ok() refuses days such as 30 February. Second 60 is let through for leap seconds and
    // gives the same count as second 0 of the next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const auto days = sys_days(date).time_since_epoch();
    // 6 November 1994 is day 9075, so 08:49:37 on it gives 9075 * 86400 + 31777 = 784111777.
    return duration_cast<seconds>(days).count() + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::string HttpDate(std::int64_t secondsSinceEpoch) {
    const sys_seconds time{seconds{secondsSinceEpoch}};
    // Rounding down matters before 1970: -1 falls on 31 December 1969 and leaves 23:59:59, where
    // truncation would leave a negative clock.
    const sys_days dayStart = floor<days>(time);
    const year_month_day date{dayStart};
    const hh_mm_ss<seconds> clock{time - dayStart};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kDays[weekday{dayStart}.c_encoding()].data(), unsigned{date.day()},
                  kMonths[unsigned{date.month()} - 1].data(), int{date.year()},
                  static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// A failed attempt may leave its reader part-way through the text, so each layout starts with a
// new one. The weekday must be a known name but is not compared with the date. Two-digit years 70
// to 99 become 1970 to 1999, and 00 to 69 become 2000 to 2069.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    int dayName = 0, dayNumber = 0, monthIndex = 0, yearNumber = 0, hour = 0, minute = 0,
        second = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (TDateReader r(text); r.Name(kDays, dayName) && r.Literal(", ") && r.Number(2, dayNumber) &&
                             r.Literal(" ") && r.Name(kMonths, monthIndex) && r.Literal(" ") &&
                             r.Number(4, yearNumber) && r.Literal(" ") &&
                             r.Time(hour, minute, second) && r.Literal(" GMT") && r.AtEnd())
        return Seconds(yearNumber, monthIndex, dayNumber, hour, minute, second);
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is taken in the last century
    // before 1970 and in this one after.
    if (TDateReader r(text);
        r.Name(kLongDays, dayName) && r.Literal(", ") && r.Number(2, dayNumber) && r.Literal("-") &&
        r.Name(kMonths, monthIndex) && r.Literal("-") && r.Number(2, yearNumber) &&
        r.Literal(" ") && r.Time(hour, minute, second) && r.Literal(" GMT") && r.AtEnd())
        return Seconds(yearNumber + (yearNumber < 70 ? 2000 : 1900), monthIndex, dayNumber, hour,
                       minute, second);
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (TDateReader r(text);
        r.Name(kDays, dayName) && r.Literal(" ") && r.Name(kMonths, monthIndex) && r.Literal(" ") &&
        r.Number(2, dayNumber, true) && r.Literal(" ") && r.Time(hour, minute, second) &&
        r.Literal(" ") && r.Number(4, yearNumber) && r.AtEnd())
        return Seconds(yearNumber, monthIndex, dayNumber, hour, minute, second);
    return std::nullopt;
}

// The W/ mark is dropped on both sides but the quotes are compared, so etag must come quoted: for
// W/"b", the list "a", W/"b" matches at its second member.
bool EntityTagListMatches(std::string_view value, std::string_view etag) {
    std::size_t at = 0;
    auto skipSpace = [&] {
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    };
    skipSpace();
    if (at < value.size() && value[at] == '*') {
        ++at;
        skipSpace();
        // A star matches whatever the etag is, but only when it stands alone.
        return at == value.size();
    }
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    bool matched = false;
    for (;;) {
        skipSpace();
        // The result waits for the end of the list: a malformed later member turns an earlier
        // match into false.
        if (at == value.size()) return matched;
        if (value[at] == ',') {  // empty members are allowed: "a, , b"
            ++at;
            continue;
        }
        if (value.compare(at, 2, "W/") == 0) at += 2;
        if (at == value.size() || value[at] != '"') return false;
        // Looking for the closing quote first keeps a comma inside a tag from splitting it.
        const std::size_t close = value.find('"', at + 1);
        if (close == std::string_view::npos) return false;
        matched = matched || value.substr(at, close + 1 - at) == etag;
        at = close + 1;
        skipSpace();
        if (at < value.size() && value[at] != ',') return false;
    }
}

bool NotModified(const TConditions& conditions, std::string_view etag, std::int64_t modified) {
    // A tag list decides alone, even when it does not match; the date is then ignored.
    if (conditions.IfNoneMatch) return EntityTagListMatches(*conditions.IfNoneMatch, etag);
    if (!conditions.IfModifiedSince) return false;
    const std::optional<std::int64_t> since = ParseHttpDate(*conditions.IfModifiedSince);
    // Equal seconds count as unmodified, and an unreadable date gives false.
    return since && modified <= *since;
}

}  // namespace kelvoro
