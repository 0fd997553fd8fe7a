#pragma once
// A growable byte buffer with a read/write position: the one stream type of the program.
// Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvoro {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TMemoryStream {
  public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::size_t Size() const { return bytes_.size(); }
    std::size_t Position() const { return position_; }
    // Positions past the end are allowed; a later write fills the gap with zeros.
    void SetPosition(std::size_t position) { position_ = position; }
    std::size_t Seek(std::int64_t offset, TSeekOrigin origin);

    // Reads up to count bytes; returns how many were read.
    std::size_t Read(void* buffer, std::size_t count);
    // Reads exactly count bytes or raises EReadError.
    void ReadBuffer(void* buffer, std::size_t count);
    void Write(const void* buffer, std::size_t count);

    void SetSize(std::size_t size);
    void Clear();

    const std::uint8_t* Data() const { return bytes_.data(); }
    std::uint8_t* Data() { return bytes_.data(); }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    std::vector<std::uint8_t> TakeBytes();

    // Whole-file helpers; failures raise EFileError with the system's reason.
    void LoadFromFile(const std::string& path);
    void SaveToFile(const std::string& path) const;

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace kelvoro
