#pragma once
// What the riff server sends, prepared once per version of the collection: the list lines of the
// riffs in ascending ID and each riff's MIDI bytes in CompressedBlob form, with the validators a
// web cache keeps them by (an entity tag: the first 128 bits of the SHA-256 of the bytes, and a
// date). A catalogue never changes once built, so any number of request threads may read one while
// a newer one is made.
//
// A list line holds seven columns, each followed by a TAB, and ends with CR LF:
//   ID <TAB> name <TAB> author <TAB> highest note <TAB> lowest note <TAB> channel <TAB> track <TAB>
// for example "12\tBlues in F\tMrs Lind\t76\t58\t0\t1\t\r\n".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "riffs/riff_collection.h"

namespace kelvoro {

struct TLeftOutRiff {
    std::int32_t ID = 0;
    std::string Name;        // as the collection keeps it, Windows-1252
    std::string Unreadable;  // the store's error when the data cannot be read; empty: unplayable
    bool operator==(const TLeftOutRiff&) const = default;
};

class TRiffCatalogue {
  public:
    struct TServedRiff {
        std::int32_t ID = 0;
        std::size_t LineStart = 0;       // in the list text
        std::vector<std::uint8_t> Body;  // the CompressedBlob
        std::string ETag;                // strong, quoted: a digest of Body
        // Seconds since 1970: when these bytes were first served under this ID (see Date()).
        std::int64_t Modified = 0;
    };

    // Riffs must come in ascending ID.
    void Add(std::int32_t id, std::string_view listLine, std::vector<std::uint8_t> body);
    // Gives the list its entity tag and dates the list and every riff, once all are added. What
    // previous (the catalogue served before, if any) held with the same bytes keeps its date;
    // anything new or changed takes fileModified (the collection file's modification time, in
    // seconds since 1970), and always a later date than previous gave it, even when the file
    // changed twice within one second.
    void Date(std::int64_t fileModified, const TRiffCatalogue* previous);

    // The lines of every riff whose ID is above afterId, as one text.
    std::string_view ListAbove(std::int32_t afterId) const;
    // The entity tag of a text ListAbove gave: the digest of the whole list and where the text
    // starts in it, so that it differs whenever the text does.
    std::string ListETag(std::string_view lines) const;
    // When the list text was last changed, in seconds since 1970.
    std::int64_t ListModified() const { return listModified_; }
    // The riff, or nullptr when it is not served.
    const TServedRiff* Riff(std::int32_t id) const;
    // The riff's CompressedBlob, or nullptr when it is not served.
    const std::vector<std::uint8_t>* Body(std::int32_t id) const {
        const TServedRiff* riff = Riff(id);
        return riff ? &riff->Body : nullptr;
    }
    // In ascending ID.
    const std::vector<TServedRiff>& Riffs() const { return riffs_; }
    int Count() const { return static_cast<int>(riffs_.size()); }

    // Records left out: their data cannot be read from the collection, or the song model cannot
    // play it (no MIDI data, or no notes of the channel on the sax track); a student could not play
    // them. In ascending ID.
    std::vector<TLeftOutRiff> LeftOut;

  private:
    std::vector<TServedRiff> riffs_;
    std::string listText_;
    std::string listDigest_;  // hex, 128 bits
    std::int64_t listModified_ = 0;
};

// One list line. TAB, CR, LF and NUL inside the name or the author become spaces: they would end a
// column, a line or the whole list for the reader.
std::string RiffListLine(const TRiffRecord& record, std::string_view author);

// Reads every record of the cursor's table (open on tblMidi) into a catalogue, dated as Date()
// says. A record whose data cannot be read or played is left out (see LeftOut); the store's other
// errors pass through.
TRiffCatalogue BuildRiffCatalogue(TKvrTable& cursor, std::string_view author,
                                  std::int64_t fileModified,
                                  const TRiffCatalogue* previous = nullptr);

// The number of a "list?N" or "riff?N" query: decimal digits only, 0 to 2^31 - 1.
std::optional<std::int32_t> ParseRiffNumber(std::string_view text);

// Text typed in the user's locale (codeset as nl_langinfo gives it) in the 8-bit Windows-1252 of
// riff names; characters it lacks become '?'. The text unchanged when the conversion is not
// available.
std::string ToWindows1252(const std::string& text, const char* fromCodeset);

}  // namespace kelvoro
