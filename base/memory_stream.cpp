/*
 * Moves bytes between callers, one in-memory vector and whole files. Reads and writes share a
 * single position, so each continues where the last one stopped. Reads stop at the end of the
 * data, while writes extend it.
 */
#include "base/memory_stream.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/errors.h"
#include "base/i18n.h"

namespace kelvoro {

namespace {

// The file's name, then the system's reason (gettext leaves errno as it found it).
std::string FileError(const char* pattern, const std::string& path) {
    return FormatText(pattern, {path, std::strerror(errno)});
}

}  // namespace

std::size_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = 0;
    switch (origin) {
        case TSeekOrigin::soBeginning:
            base = 0;
            break;
        case TSeekOrigin::soCurrent:
            base = static_cast<std::int64_t>(position_);
            break;
        case TSeekOrigin::soEnd:
            base = static_cast<std::int64_t>(bytes_.size());
            break;
    }
    // A target before the start is clamped to 0: with 10 bytes, -4 from the end gives 6 and -12
    // gives 0.
    std::int64_t target = base + offset;
    position_ = target < 0 ? 0 : static_cast<std::size_t>(target);
    return position_;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    // The position may lie past the end, where the unsigned subtraction below would wrap to a huge
    // count.
    if (position_ >= bytes_.size()) return 0;
    std::size_t available = bytes_.size() - position_;
    std::size_t n = count < available ? count : available;
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

void TMemoryStream::ReadBuffer(void* buffer, std::size_t count) {
    // On a short read the remaining bytes are already copied and the position has moved to the end
    // when this throws.
    if (Read(buffer, count) != count) throw EReadError(_("Stream read error"));
}

void TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) return;
    // Grows only for the part beyond the end: 4 bytes written at 8 of 10 overwrite two and extend
    // the size to 12.
    if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
    std::memcpy(bytes_.data() + position_, buffer, count);
    position_ += count;
}

void TMemoryStream::SetSize(std::size_t size) {
    bytes_.resize(size);
    if (position_ > size) position_ = size;
}

void TMemoryStream::Clear() {
    bytes_.clear();
    position_ = 0;
}

std::vector<std::uint8_t> TMemoryStream::TakeBytes() {
    position_ = 0;
    return std::move(bytes_);
}

void TMemoryStream::LoadFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw EFileError(FileError(_("Cannot open file \"%s\". %s"), path));
    std::streamoff size = in.tellg();
    if (size < 0) throw EFileError(FileError(_("Cannot read file \"%s\". %s"), path));
    // Filled apart from bytes_, so a failed read leaves the stream's old contents and position as
    // they were.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (!in) throw EFileError(FileError(_("Cannot read file \"%s\". %s"), path));
    bytes_ = std::move(bytes);
    position_ = 0;
}

void TMemoryStream::SaveToFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw EFileError(FileError(_("Cannot create file \"%s\". %s"), path));
    out.write(reinterpret_cast<const char*>(bytes_.data()),
              static_cast<std::streamsize>(bytes_.size()));
    // Forces buffered bytes out now, so that a late write failure shows in the check below; the
    // destructor would not report it.
    out.flush();
    if (!out) throw EFileError(FileError(_("Cannot write file \"%s\". %s"), path));
}

}  // namespace kelvoro
