#include "base/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvoro {

namespace {

// A replaced file is dated at least a second after the file it replaces: web servers make their
// validators from the modification time in whole seconds and the size, and an edit of the same
// size within one second must not keep the old validator.
bool LaterThanBefore(int fd, const std::string& path) {
    struct stat before {};
    struct stat now {};
    if (stat(path.c_str(), &before) != 0 || fstat(fd, &now) != 0) return true;
    if (now.st_mtim.tv_sec > before.st_mtim.tv_sec) return true;
    const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, 0}};
    return futimens(fd, times) == 0;
}

}  // namespace

bool ReplaceFile(const std::string& path, const void* bytes, std::size_t size, std::string& error) {
    // A hidden name in the same folder: the rename stays within one file system, and a web server
    // that serves the folder but no dot files never sends a file half written.
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string temporary = path.substr(0, nameStart) + "." + path.substr(nameStart) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    const auto* data = static_cast<const char*>(bytes);
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && fchmod(fd, 0644) == 0 && LaterThanBefore(fd, path) && fsync(fd) == 0;
    if (!ok) error = std::strerror(errno);
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) std::remove(temporary.c_str());
    return ok;
}

}  // namespace kelvoro
