// The progress queries and the CSV export of the practice history.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "base/replace_file.h"
#include "practice/history.h"
#include "practice/sqlite_db.h"
#include "riffs/sax_profiles.h"

namespace kelvoro {
namespace {

// A blob of the wrong size becomes the all-zero hash instead of an error, so one odd row does not
// end a whole query.
TRiffHash HashFrom(const std::vector<std::uint8_t>& bytes) {
    return StoredRiffHash(bytes).value_or(TRiffHash{});
}

// A CSV field (RFC 4180). A text that a spreadsheet would take for a formula (riff names come
// from files and servers) is kept as text by a leading apostrophe.
std::string CsvText(const std::string& text) {
    // The empty test must come first: strchr also finds the terminating zero, which is what
    // text[0] is for an empty string, so an empty field would be taken for a formula.
    const bool formula = !text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr;
    const std::string value = formula ? "'" + text : text;
    // The apostrophe goes in before the quoting, so that both can apply: =A1,"x" comes out as
    // "'=A1,""x""". A field without a comma, quote or line break goes out bare.
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// The milliseconds are cut to whole seconds. A time that localtime_r cannot convert leaves the
// text empty, and so the CSV field too.
std::string LocalTimeText(std::int64_t timeMs) {
    std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
    std::tm local{};
    char text[32] = "";
    if (localtime_r(&seconds, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// An index outside the table is written as its number, so its row still gets a value in this
// column.
std::string SaxText(std::int64_t sax) {
    if (sax >= 0 && sax < static_cast<std::int64_t>(SaxProfiles.size()))
        return SaxProfiles[sax].Name;
    return std::to_string(sax);
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

std::int32_t WeekStart(std::int32_t day) {
    // Day 0 was a Thursday, so Mondays are the days whose number + 3 divides by 7.
    const std::int32_t shifted = day + 3;
    // Division cuts toward zero, so negative values are moved down by 6 to round down instead.
    // Sunday -4 shifts to -1 and gives (-1 - 6) / 7 = -1, so Monday -10; a plain -1 / 7 would give
    // 0 and Monday -3, the day after it.
    const std::int32_t week = shifted >= 0 ? shifted / 7 : (shifted - 6) / 7;
    return week * 7 - 3;
}

// Each day is compared with the last week only, so the days must come in ascending order, as
// PassesPerDay returns them; otherwise a week could appear twice. A week without a day in the
// input gets no entry.
std::vector<TWeekPasses> PassesPerWeek(const std::vector<TDayPasses>& days) {
    std::vector<TWeekPasses> weeks;
    for (const TDayPasses& day : days) {
        const std::int32_t monday = WeekStart(day.Day);
        if (weeks.empty() || weeks.back().FirstDay != monday) weeks.push_back({monday, 0, 0});
        weeks.back().Passes += day.Passes;
        weeks.back().Clean += day.Clean;
    }
    return weeks;
}

// Both end days are included, and a negative sax counts the passes of all saxophones. A day
// without passes has no entry rather than a zero one.
std::vector<TDayPasses> TPracticeHistory::PassesPerDay(std::int32_t firstDay, std::int32_t lastDay,
                                                       int sax) {
    return Read(std::vector<TDayPasses>{}, [&] {
        TSqliteStatement rows(*readDb_,
                              "SELECT day, count(*), total(clean) FROM pass WHERE day BETWEEN ?1 "
                              "AND ?2 AND (?3 < 0 OR sax = ?3) GROUP BY day ORDER BY day");
        // The casts to int64_t choose the overload: a plain int converts equally well to int64_t
        // and double, and the call would be ambiguous.
        rows.Bind(1, std::int64_t{firstDay}).Bind(2, std::int64_t{lastDay});
        rows.Bind(3, std::int64_t{sax});
        std::vector<TDayPasses> days;
        while (rows.Step()) {
            // SQLite's total() gives a floating-point value, 0.0 even where sum() would give NULL,
            // so this column is read with Real.
            days.push_back({static_cast<std::int32_t>(rows.Int(0)), static_cast<int>(rows.Int(1)),
                            static_cast<int>(rows.Real(2))});
        }
        return days;
    });
}

std::vector<TSaxMastered> TPracticeHistory::MasteredPerSax() {
    return Read(std::vector<TSaxMastered>{}, [&] {
        // A mastered_ms of 0 marks a riff not mastered. A saxophone without a mastered riff has no
        // row here.
        TSqliteStatement rows(*readDb_,
                              "SELECT sax, count(*) FROM riff_state WHERE mastered_ms != 0 "
                              "GROUP BY sax ORDER BY sax");
        std::vector<TSaxMastered> out;
        while (rows.Step())
            out.push_back({static_cast<int>(rows.Int(0)), static_cast<int>(rows.Int(1))});
        return out;
    });
}

std::vector<TMasteredDay> TPracticeHistory::MasteredPerDay(std::int32_t firstDay,
                                                           std::int32_t lastDay) {
    return Read(std::vector<TMasteredDay>{}, [&] {
        TSqliteStatement rows(*readDb_,
                              "SELECT sax, mastered_ms FROM riff_state WHERE "
                              "mastered_ms != 0");
        // The map's key order, saxophone first and then day, is also the order of the result.
        std::map<std::pair<int, std::int32_t>, int> counts;
        while (rows.Step()) {
            // The local day is worked out here and not in the SQL, so the query reads every
            // mastered row and the range is applied afterwards, both end days included.
            const std::int32_t day = LocalDay(rows.Int(1));
            if (day >= firstDay && day <= lastDay) ++counts[{static_cast<int>(rows.Int(0)), day}];
        }
        std::vector<TMasteredDay> out;
        for (const auto& [key, riffs] : counts) out.push_back({key.first, key.second, riffs});
        return out;
    });
}

std::vector<TRiffTempo> TPracticeHistory::TemposReached(int sax) {
    return Read(std::vector<TRiffTempo>{}, [&] {
        // The riff number as second sort key keeps riffs of the same name in a fixed order.
        TSqliteStatement rows(*readDb_,
                              "SELECT r.hash, r.name, s.rung, s.best_clean_tempo, s.tries "
                              "FROM riff_state s JOIN riff r ON r.riff = s.riff WHERE s.sax = ?1 "
                              "ORDER BY r.name, r.riff");
        rows.Bind(1, std::int64_t{sax});
        std::vector<TRiffTempo> out;
        while (rows.Step()) {
            out.push_back({HashFrom(rows.Blob(0)), rows.Text(1), static_cast<int>(rows.Int(2)),
                           static_cast<int>(rows.Int(3)), static_cast<int>(rows.Int(4))});
        }
        return out;
    });
}

std::vector<TWeakRiff> TPracticeHistory::WeakestRiffs(int sax, const std::string& collection,
                                                      int count) {
    return Read(std::vector<TWeakRiff>{}, [&] {
        // With a collection, each riff is named by its lowest record ID there (a riff stored
        // twice is one riff).
        TSqliteStatement rows(
            *readDb_,
            "SELECT r.hash, r.name, s.tries, s.recent, s.recent_count, s.last_time_ms, p.riff_id "
            "FROM riff_state s JOIN riff r ON r.riff = s.riff LEFT JOIN "
            "  (SELECT riff, min(riff_id) AS riff_id FROM place WHERE collection = ?2 GROUP BY "
            "riff)"
            "  p ON p.riff = s.riff "
            "WHERE s.sax = ?1");
        rows.Bind(1, std::int64_t{sax}).Bind(2, collection);
        std::vector<TWeakRiff> weak;
        while (rows.Step()) {
            TRiffStats stats;
            stats.Recent = static_cast<std::uint32_t>(rows.Int(3));
            stats.RecentCount = static_cast<int>(rows.Int(4));
            if (stats.RecentClean() == stats.RecentCount) continue;  // nothing missed lately
            // The LEFT JOIN leaves riff_id NULL for a riff without a place in the collection. Such
            // a riff is dropped only when a collection was asked for; with an empty collection it
            // stays, under ID -1.
            if (!collection.empty() && rows.IsNull(6)) continue;
            weak.push_back({HashFrom(rows.Blob(0)), rows.Text(1),
                            collection.empty() ? -1 : static_cast<std::int32_t>(rows.Int(6)),
                            static_cast<int>(rows.Int(2)), stats.RecentClean(), stats.RecentCount,
                            rows.Int(5)});
        }
        // The largest share of misses first; then more misses; then the longest unplayed.
        auto weaker = [](const TWeakRiff& a, const TWeakRiff& b) {
            const std::int64_t missesA = a.RecentCount - a.RecentClean;
            const std::int64_t missesB = b.RecentCount - b.RecentClean;
            // The shares are compared by cross-multiplying, which needs no division and stays
            // exact. 2 misses of 4 against 3 of 8 gives 2 * 8 = 16 > 3 * 4 = 12, so the first is
            // weaker; 1 of 2 and 2 of 4 tie at 4, and the 2 misses then go first.
            if (missesA * b.RecentCount != missesB * a.RecentCount)
                return missesA * b.RecentCount > missesB * a.RecentCount;
            if (missesA != missesB) return missesA > missesB;
            return a.LastTimeMs < b.LastTimeMs;
        };
        // A negative count is raised to 0 before the cast, which would otherwise turn it into a
        // huge size and return the whole list.
        const auto keep =
            std::min<std::size_t>(weak.size(), static_cast<std::size_t>(std::max(count, 0)));
        // Only the first keep places are put in order; what lies behind them is unsorted and cut
        // off next.
        std::partial_sort(weak.begin(), weak.begin() + static_cast<long>(keep), weak.end(), weaker);
        weak.resize(keep);
        return weak;
    });
}

bool TPracticeHistory::ExportCsv(const std::string& path, std::string& error) {
    error.clear();
    // The columns keep English names and values: the file is data for spreadsheets and scripts,
    // read the same whatever the language of the program that wrote it.
    std::string csv =
        "time,collection,riff_id,riff,riff_hash,saxophone,tempo_percent,outcome,clean,notes,right,"
        "wrong,early,late,missed,mean_onset_ms,mean_cents\r\n";
    // The whole text is built in memory and written only after the last row, so a failed read
    // leaves the file at path as it was.
    const bool read = Read(false, [&] {
        TSqliteStatement rows(
            *readDb_,
            "SELECT p.time_ms, p.collection, p.riff_id, r.name, r.hash, p.sax, p.tempo, p.mark, "
            "p.clean, p.notes, p.right_notes, p.wrong_notes, p.early_notes, p.late_notes, "
            "p.missed_notes, p.mean_onset_ms, p.mean_cents FROM pass p JOIN riff r ON "
            "r.riff = p.riff ORDER BY p.time_ms, p.pass");
        while (rows.Step()) {
            csv += LocalTimeText(rows.Int(0)) + ',' + CsvText(rows.Text(1)) + ',' +
                   std::to_string(rows.Int(2)) + ',' + CsvText(rows.Text(3)) + ',' +
                   RiffHashText(HashFrom(rows.Blob(4))) + ',' + CsvText(SaxText(rows.Int(5))) +
                   ',' + std::to_string(rows.Int(6)) + ',';
            // A NULL mark means the pass was heard, and only then are the eight note columns
            // filled. A marked pass leaves them empty, not 0, so that averages over a column are
            // not pulled down; the commas stay, to keep the columns in line.
            const bool heard = rows.IsNull(7);
            csv += heard ? "heard" : rows.Int(7) == pmGotIt ? "got it" : "missed";
            csv += ',' + std::to_string(rows.Int(8));
            for (int column = 9; column <= 14; ++column)
                csv += ',' + (heard ? std::to_string(rows.Int(column)) : std::string());
            for (int column = 15; column <= 16; ++column)
                csv += ',' + (heard ? Number(rows.Real(column)) : std::string());
            csv += "\r\n";
        }
        return true;
    });
    if (!read) {
        // The body above can only return true, so false means the rows were not read. Without a
        // connection the error is a fixed text instead of Problem().
        error = readDb_ ? Problem() : std::string("no practice history");
        return false;
    }
    return ReplaceFile(path, csv.data(), csv.size(), error);
}

}  // namespace kelvoro
