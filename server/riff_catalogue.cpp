#include "server/riff_catalogue.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/sha256.h"
#include "store/blob_form.h"

namespace kelvoro {

namespace {

void AppendColumn(std::string& line, std::string_view text) {
    for (char c : text) line.push_back(c == '\t' || c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    line.push_back('\t');
}

void AppendColumn(std::string& line, std::int64_t number) {
    line += std::to_string(number);
    line.push_back('\t');
}

// 128 bits of SHA-256 in hex: no two versions of a riff or a list will ever share them.
std::string Digest(const void* bytes, std::size_t size) {
    const TSha256 digest = Sha256(static_cast<const std::uint8_t*>(bytes), size);
    return HexText(digest.data(), 16);
}

// The date of something the catalogue before may have served: kept when its bytes are the same,
// else the file's, and later than the one it had.
std::int64_t Dated(const std::int64_t* before, bool sameBytes, std::int64_t fileModified) {
    if (!before) return fileModified;
    return sameBytes ? *before : std::max(fileModified, *before + 1);
}

}  // namespace

void TRiffCatalogue::Add(std::int32_t id, std::string_view listLine,
                         std::vector<std::uint8_t> body) {
    std::string etag = '"' + Digest(body.data(), body.size()) + '"';
    riffs_.push_back({id, listText_.size(), std::move(body), std::move(etag), 0});
    listText_ += listLine;
}

void TRiffCatalogue::Date(std::int64_t fileModified, const TRiffCatalogue* previous) {
    listDigest_ = Digest(listText_.data(), listText_.size());
    for (TServedRiff& riff : riffs_) {
        const TServedRiff* before = previous ? previous->Riff(riff.ID) : nullptr;
        riff.Modified = Dated(before ? &before->Modified : nullptr,
                              before && before->ETag == riff.ETag, fileModified);
    }
    listModified_ = Dated(previous ? &previous->listModified_ : nullptr,
                          previous && previous->listDigest_ == listDigest_, fileModified);
}

std::string_view TRiffCatalogue::ListAbove(std::int32_t afterId) const {
    auto first = std::upper_bound(riffs_.begin(), riffs_.end(), afterId,
                                  [](std::int32_t id, const TServedRiff& r) { return id < r.ID; });
    if (first == riffs_.end()) return {};
    return std::string_view(listText_).substr(first->LineStart);
}

std::string TRiffCatalogue::ListETag(std::string_view lines) const {
    // Every text ListAbove gives is a tail of the list.
    return '"' + listDigest_ + "-" + std::to_string(listText_.size() - lines.size()) + '"';
}

const TRiffCatalogue::TServedRiff* TRiffCatalogue::Riff(std::int32_t id) const {
    auto it = std::lower_bound(riffs_.begin(), riffs_.end(), id,
                               [](const TServedRiff& r, std::int32_t v) { return r.ID < v; });
    return it != riffs_.end() && it->ID == id ? &*it : nullptr;
}

std::string RiffListLine(const TRiffRecord& record, std::string_view author) {
    std::string line;
    AppendColumn(line, record.ID);
    AppendColumn(line, record.Riff.Name);
    AppendColumn(line, author);
    AppendColumn(line, record.Riff.HighNote);
    AppendColumn(line, record.Riff.LowNote);
    AppendColumn(line, record.Riff.Channel);
    AppendColumn(line, record.Riff.Track);
    line += "\r\n";
    return line;
}

TRiffCatalogue BuildRiffCatalogue(TKvrTable& cursor, std::string_view author,
                                  std::int64_t fileModified, const TRiffCatalogue* previous) {
    std::vector<TRiffRecord> records;
    std::vector<TLeftOutRiff> unreadable;
    for (cursor.First(); !cursor.Eof(); cursor.Next()) {
        TRiffRecord record = ReadRiffRecord(cursor, false);
        try {
            record.Riff.Data = ReadRiffData(cursor);
        } catch (const std::exception& e) {
            // One damaged blob costs that riff only; the records around it read as before.
            unreadable.push_back({record.ID, record.Riff.Name, e.what()});
            continue;
        }
        records.push_back(std::move(record));
    }
    // The primary index gives key order already; sorting costs nothing then and keeps the
    // ascending order the list needs whatever index the table opened on.
    std::stable_sort(records.begin(), records.end(),
                     [](const TRiffRecord& a, const TRiffRecord& b) { return a.ID < b.ID; });

    TRiffCatalogue catalogue;
    catalogue.LeftOut = std::move(unreadable);
    for (const TRiffRecord& record : records) {
        if (!IsPlayableRiff(record.Riff.Data, record.Riff.Track, record.Riff.Channel)) {
            catalogue.LeftOut.push_back({record.ID, record.Riff.Name, {}});
            continue;
        }
        TMemoryStream plain(record.Riff.Data), blob;
        // Built once per version of the collection and sent many times: the smallest form pays.
        CompressBlob(plain, blob, 0);
        catalogue.Add(record.ID, RiffListLine(record, author), blob.TakeBytes());
    }
    std::stable_sort(catalogue.LeftOut.begin(), catalogue.LeftOut.end(),
                     [](const TLeftOutRiff& a, const TLeftOutRiff& b) { return a.ID < b.ID; });
    catalogue.Date(fileModified, previous);
    return catalogue;
}

std::optional<std::int32_t> ParseRiffNumber(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

// Characters the target lacks are transliterated or become '?'; an invalid or cut sequence costs
// one byte, which becomes '?'.
std::string Convert(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out;
    std::string in = text;
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char buffer[256];
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        out.push_back('?');
        ++inPtr;
        --inLeft;
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::string ToWindows1252(const std::string& text, const char* fromCodeset) {
    return Convert(text, fromCodeset, "WINDOWS-1252//TRANSLIT");
}

}  // namespace kelvoro
