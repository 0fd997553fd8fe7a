#pragma once
// The store's own check of a collection file: walks every structure that opening and reading walk
// (fixed area, table headers, record and index tab blocks, record fixed parts, blob areas, index
// chains) and says what is wrong. It never changes the file. Not thread-safe.

#include <string>
#include <vector>

namespace kelvoro {

struct TKvrFileCheck {
    // What makes opening or reading fail, or gives a wrong answer: damaged or overlapping
    // structures, values that do not decode, chains out of key order, twin keys of a unique index.
    std::vector<std::string> Problems;
    // What the next writable open puts right by itself: index chains that a write stopped before
    // its commit left incomplete are rebuilt from the keys.
    std::vector<std::string> Repairs;
    bool Ok() const { return Problems.empty(); }
};

// Checks the collection file at path (opened read-only; password for enciphered files). Raises
// nothing: a file that cannot be opened is one problem.
TKvrFileCheck VerifyDatabaseFile(const std::string& path, const std::string& password = "");

}  // namespace kelvoro
