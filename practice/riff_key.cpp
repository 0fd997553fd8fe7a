/*
 * Makes the two keys of the practice history: a digest of a riff's bytes, and a path for its
 * collection.
 */
#include "practice/riff_key.h"

#include <filesystem>
#include <system_error>

#include "base/sha256.h"

namespace kelvoro {

TRiffHash RiffHash(const std::uint8_t* bytes, std::size_t size) {
    return Sha256(bytes, size);
}

std::string RiffHashText(const TRiffHash& hash) {
    return HexText(hash);
}

std::string CollectionIdentity(const std::string& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (!error) return canonical.string();
    // Unlike canonical, absolute does not need the file to exist; the path is then tidied as text,
    // with links left unresolved.
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

}  // namespace kelvoro
