/*
 * Builds the page as one string, from top to bottom. Texts are formatted first, then pass through
 * HtmlEscaped, and only then are joined to the markup, so markup comes from the literals here
 * alone.
 */
#include "server/library_page.h"

#include <filesystem>

#include "base/i18n.h"
#include "base/windows1252.h"

namespace kelvoro {

std::string HtmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each byte is looked at once, so the & of an inserted reference is not escaped again: "<"
    // gives "&lt;" and not "&amp;lt;". Bytes of multi-byte UTF-8 characters are 0x80 or more and
    // pass unchanged.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string LibraryPageHtml(const TLibraryPage& page) {
    std::string name = std::filesystem::path(page.CollectionPath).filename().string();
    // "songs.kvr" becomes "songs". A file named just ".kvr" keeps its name, or the heading would
    // be empty.
    if (name.size() > 4 && name.ends_with(".kvr")) name.resize(name.size() - 4);
    // Whole sentences are escaped after their placeholders are filled in: translations hold no
    // markup, and a name cannot bring any.
    auto paragraph = [](const std::string& text) { return "<p>" + HtmlEscaped(text) + "</p>\n"; };
    std::string html = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                       HtmlEscaped(FormatText(_("%s: riffs for Kelvoro"), name.c_str())) +
                       "</title>\n</head>\n<body>\n<h1>" + HtmlEscaped(name) + "</h1>\n";
    html += paragraph(FormatText(
        dngettext(kTextDomain, "%d riff for Kelvoro's Online window.",
                  "%d riffs for Kelvoro's Online window.", static_cast<unsigned long>(page.Riffs)),
        page.Riffs));
    if (!page.Author.empty())
        html += paragraph(FormatText(_("Author: %s"), Windows1252ToUtf8(page.Author, '?').c_str()));
    if (page.Address.empty()) {
        html +=
            paragraph(_("The address to type in Kelvoro's Online window is the address of "
                        "this page, ending in /kelvoro/."));
    } else {
        html += paragraph(_("The address to type in Kelvoro's Online window:"));
        // Escaped here by hand, since paragraph would escape the code tags as well.
        html += "<p><code>" + HtmlEscaped(page.Address) + "</code></p>\n";
    }
    html += paragraph(_("In Kelvoro, open Online, type the address, then choose Connect."));
    html += "</body>\n</html>\n";
    return html;
}

}  // namespace kelvoro
