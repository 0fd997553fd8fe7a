/*
 * Lays a catalogue out as a tree of files in three folders. The overload that takes a collection
 * path loads the catalogue and hands it to the other, which makes the folders, puts riffs, lists
 * and page in place, prunes what is left over and syncs last. TExporter does the file work and
 * counts into the TExportCount that is returned. A failure leaves as an exception, so files put
 * before it stay, and a later run skips those that still match.
 */
#include "server/library_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "base/i18n.h"
#include "base/replace_file.h"

namespace kelvoro {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void CannotWrite(const fs::path& path, const std::string& reason) {
    throw ERiffServer(FormatText(_("Cannot write %s: %s"), path.c_str(), reason.c_str()));
}

[[noreturn]] void NotAFolder(const fs::path& path) {
    throw ERiffServer(FormatText(_("%s is not a folder"), path.c_str()));
}

// A folder of the library, made when missing; 0755 whatever the umask.
void MakeFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        CannotWrite(path, std::strerror(errno));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) NotAFolder(path);
    // The umask cuts the mode given to mkdir: with 0077 a new folder would be 0700, closed to a
    // web server running as another user. A folder that already has the right bits is not touched.
    if ((st.st_mode & 07777) != 0755 && ::chmod(path.c_str(), 0755) != 0)
        CannotWrite(path, std::strerror(errno));
}

// Whether the file at path is a plain file holding exactly these bytes.
bool Holds(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    // The sizes are compared first, so a file of another length is told apart without being read.
    // A missing file counts as different and gets written.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != bytes.size())
        return false;
    std::ifstream in(path, std::ios::binary);
    const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return held == bytes;
}

// A name the export gives a riff's file, or the hidden temporary name of one (".12.Ab3xZ9") that
// a write stopped by a crash leaves behind.
bool IsRiffFileName(const std::string& name, bool& temporary) {
    // For ".12.Ab3xZ9" the first dot goes, the next is at 2, and 9 - 2 - 1 = 6 characters follow
    // it, leaving "12" to parse. The value of temporary means something only when the result is
    // true.
    std::string_view number = name;
    temporary = number.starts_with('.');
    if (temporary) {
        number.remove_prefix(1);
        const std::size_t dot = number.find('.');
        if (dot == std::string_view::npos || number.size() - dot - 1 != 6) return false;
        number = number.substr(0, dot);
    }
    return ParseRiffNumber(number).has_value();
}

class TExporter {
  public:
    explicit TExporter(TExportCount& count) : count_(count) {}

    void Put(const fs::path& path, std::string_view bytes) {
        if (Holds(path, bytes)) {
            ++count_.Unchanged;
            return;
        }
        std::string reason;
        if (!ReplaceFile(path.string(), bytes.data(), bytes.size(), reason))
            CannotWrite(path, reason);
        ++count_.Written;
    }
    void Put(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
        Put(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // Removes the riffs' files of folder that are not kept.
    void Prune(const fs::path& folder, const std::set<std::string>& kept) {
        std::error_code error;
        // Paths are gathered first and unlinked after the walk, so the folder does not change
        // under the iterator.
        std::vector<fs::path> gone;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            bool temporary = false;
            if (!kept.contains(name) && IsRiffFileName(name, temporary) &&
                !it->is_directory(error)) {
                gone.push_back(it->path());
                // A leftover temporary file goes too, but is not counted, as it was never a
                // finished file of the export.
                count_.Removed += temporary ? 0 : 1;
            }
        }
        if (error) CannotWrite(folder, error.message());
        // A file that has vanished meanwhile (ENOENT) is as good as removed.
        for (const fs::path& path : gone)
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                CannotWrite(path, std::strerror(errno));
    }

    // The renames and removals in a folder survive a crash once it is synced.
    static void Sync(const fs::path& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) CannotWrite(folder, std::strerror(errno));
        const bool synced = ::fsync(fd) == 0;
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (!synced) CannotWrite(folder, std::strerror(error));
    }

  private:
    TExportCount& count_;
};

}  // namespace

TExportCount ExportRiffLibrary(const TRiffCatalogue& catalogue, const TLibraryPage& page,
                               const std::string& dir) {
    const fs::path root(dir);
    std::error_code error;
    // Asked before anything is made, so that a plain file at dir gets the message about folders
    // instead of the error of create_directories.
    if (fs::exists(root, error) && !fs::is_directory(root, error)) NotAFolder(root);
    fs::create_directories(root, error);
    if (error) CannotWrite(root, error.message());
    if (!fs::is_directory(root, error)) NotAFolder(root);
    const fs::path library = root / "kelvoro", lists = library / "list", riffs = library / "riff";
    // The parent comes first, because mkdir makes one level only.
    for (const fs::path& folder : {library, lists, riffs}) MakeFolder(folder);

    TExportCount count;
    count.Riffs = catalogue.Count();
    TExporter exporter(count);
    std::set<std::string> kept;
    for (const TRiffCatalogue::TServedRiff& riff : catalogue.Riffs()) {
        const std::string name = std::to_string(riff.ID);
        exporter.Put(riffs / name, riff.Body);
        kept.insert(name);
    }
    // A list names only riffs already in place.
    for (const TRiffCatalogue::TServedRiff& riff : catalogue.Riffs())
        exporter.Put(lists / std::to_string(riff.ID), catalogue.ListAbove(riff.ID));
    exporter.Put(lists / "0", catalogue.ListAbove(0));
    exporter.Put(library / "index.html", LibraryPageHtml(page));
    // The lists have been rewritten by now and no longer name the riffs whose files go here.
    exporter.Prune(riffs, kept);
    // Added only between the two prunes: the whole list is list/0 and must stay, while the riff
    // folder has no such answer.
    kept.insert("0");
    exporter.Prune(lists, kept);
    for (const fs::path& folder : {riffs, lists, library}) TExporter::Sync(folder);
    return count;
}

TExportCount ExportRiffLibrary(const std::string& collectionPath, const std::string& author,
                               const std::string& dir, TServerNotice notice) {
    TRiffCollectionWatcher collection(collectionPath, author, std::chrono::milliseconds(0),
                                      std::move(notice));
    collection.Load();
    const std::shared_ptr<const TRiffCatalogue> catalogue = collection.Current();
    // The empty address makes the page tell its reader to use the address of the page itself.
    return ExportRiffLibrary(*catalogue, {collectionPath, author, catalogue->Count(), {}}, dir);
}

}  // namespace kelvoro
