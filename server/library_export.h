#pragma once
// A riff library any web server can serve: the riff server's answers written as files, so that a
// school's own web server (nginx, say) serves the students' Online window without this program.
//
//   DIR/kelvoro/list/0      the answer to list?0: the whole list
//   DIR/kelvoro/list/<ID>   the answer to list?<ID>, for every riff served
//   DIR/kelvoro/riff/<ID>   the answer to riff?<ID>
//   DIR/kelvoro/index.html  the page for a browser (library_page.h)
//
// A file is replaced whole (base/replace_file.h) and only when its bytes change, so a web server
// never sends half a file and an unchanged file keeps its modification time, and a web cache its
// validators. Riffs are written before the lists that name them; the files of riffs no longer
// served go last. Folders 0755, files 0644.
//
// Not thread-safe: one export of a folder at a time.

#include <string>

#include "server/collection_watcher.h"
#include "server/library_page.h"

namespace kelvoro {

struct TExportCount {
    int Riffs = 0;
    int Written = 0;    // files
    int Unchanged = 0;  // files
    int Removed = 0;    // files
};

// Writes the catalogue's answers and the page under dir, which is made when missing. Raises
// ERiffServer, with a message for the person who started it, when dir is not a folder or a file
// cannot be written.
TExportCount ExportRiffLibrary(const TRiffCatalogue& catalogue, const TLibraryPage& page,
                               const std::string& dir);

// Reads the collection as the server does (riffs left out are named through notice), then
// exports it. A collection that cannot be read raises ERiffServer as well.
TExportCount ExportRiffLibrary(const std::string& collectionPath, const std::string& author,
                               const std::string& dir, TServerNotice notice);

}  // namespace kelvoro
