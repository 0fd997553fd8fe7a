#pragma once
// Where the About box sends the user: the maker's web page and the author's mail address.
// The one place to change them.

namespace kelvoro {

inline constexpr const char* kMakerWebPage = "https://www.fernwick.example/";
inline constexpr const char* kMakerWebPageShown = "www.fernwick.example";
inline constexpr const char* kAuthorMailAddress = "author@fernwick.example";
inline constexpr const char* kAuthorMailSubject = "Kelvoro";

}  // namespace kelvoro
