#pragma once
// The page a browser gets from the riff server (and from an exported library): which collection is
// served, by whom, how many riffs, and the address students type in Kelvoro's Online window. Small
// plain HTML in UTF-8, in the translations of the server's other texts; every text from a file or
// a user is escaped. Plain functions, thread-safe.

#include <string>
#include <string_view>

namespace kelvoro {

struct TLibraryPage {
    std::string CollectionPath;  // named by its file's base name without .kvr
    std::string Author;          // Windows-1252, as in the list lines; may be empty
    int Riffs = 0;
    // The address to type in the Online window; empty: the address of the page itself (a web
    // server's folder holding an export).
    std::string Address;
};

std::string LibraryPageHtml(const TLibraryPage& page);

// UTF-8 text with & < > " ' as character references: safe in an element and in a quoted
// attribute.
std::string HtmlEscaped(std::string_view text);

}  // namespace kelvoro
