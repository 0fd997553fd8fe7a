#pragma once
// Replacing a file whole: readers and a crash see either the old file or all of the new one.

#include <cstddef>
#include <string>

namespace kelvoro {

// Writes the bytes beside path under a hidden temporary name, syncs them, then renames them over it
// (mode 0644), dated at least a second after the file it replaces. False with the system's reason
// in error; nothing is left beside path then.
bool ReplaceFile(const std::string& path, const void* bytes, std::size_t size, std::string& error);

}  // namespace kelvoro
