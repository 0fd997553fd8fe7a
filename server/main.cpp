// kelvoro-riffserver: serves the riffs of one collection to the download window of Kelvoro.
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "server/library_export.h"
#include "server/riff_announcer.h"
#include "server/riff_server.h"

namespace {

constexpr const char* kProgram = "kelvoro-riffserver";

using kelvoro::_;
using kelvoro::FormatText;
using kelvoro::TCommandLine;

void PrintUsage() {
    std::fputs(
        FormatText(_("Usage: %s [OPTION]... COLLECTION.kvr\n"
                     "  or:  %s --export DIR [--author NAME] COLLECTION.kvr\n"
                     "Serves the riffs of a Kelvoro collection to the students' Online "
                     "window.\n"
                     "\n"
                     "  --port PORT       TCP port to listen on (default 8642; 0 picks a "
                     "free one)\n"
                     "  --bind ADDRESS    address to listen on (default 127.0.0.1, this "
                     "machine only;\n"
                     "                    0.0.0.0 serves every network the machine is on)\n"
                     "  --author NAME     the author shown beside every riff (default none)\n"
                     "  --list-max-age SECONDS\n"
                     "                    how long a web cache may keep the list (default "
                     "60)\n"
                     "  --riff-max-age SECONDS\n"
                     "                    how long a web cache may keep a riff (default "
                     "3600)\n"
                     "  --no-announce     do not announce the server on the local network "
                     "(DNS-SD)\n"
                     "  --export DIR      write files for a web server into DIR instead of "
                     "serving\n"
                     "  --help            show this help and exit\n"
                     "  --version         show the version and exit\n"
                     "\n"
                     "Riffs added to the collection while the server runs are served at "
                     "once.\n"
                     "Stop the server with Ctrl+C.\n"),
                   kProgram, kProgram)
            .c_str(),
        stdout);
}

// One line on stderr, after the program's name.
void Complain(const std::string& text) {
    // Adds the newline, so callers pass text without one. It also serves as the notice function of
    // both the server and the export.
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

// What the command line asked for, filled by ParseArguments. An export uses only the collection
// path and the author of Options; the rest matters when serving.
struct TArguments {
    kelvoro::TRiffServerOptions Options;
    std::optional<std::string> ExportDir;  // export instead of serving
    bool Help = false;
    bool Version = false;
};

std::optional<std::uint16_t> ParsePort(const std::string& text) {
    // Digits alone are let through, because stoul would also take a sign or leading spaces. At
    // most five of them means at most 99999, so stoul cannot throw for range; 65536 and above are
    // refused after it.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A max-age: 0 to 2^31 - 1 seconds, as far as caches count.
std::optional<unsigned> ParseSeconds(const std::string& text) {
    // The parser of riff numbers is borrowed for its range; its values are not negative, so the
    // cast below keeps them.
    const std::optional<std::int32_t> value = kelvoro::ParseRiffNumber(text);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

// Fills arguments; false with a message on stderr for a command line that makes no sense.
bool ParseArguments(int argc, char** argv, TArguments& arguments) {
    // Paths are collected here and counted after the loop, so options may stand before or after
    // the collection.
    std::vector<std::string> paths;
    // Kept as typed until the loop is over; when the option is repeated, the last one counts.
    std::optional<std::string> author;
    for (TCommandLine line(argc, argv); line.Next();) {
        const std::string arg = line.Arg();
        auto value = [&]() {
            std::optional<std::string> text = line.Value();
            if (!text) Complain(FormatText(_("%s needs a value"), arg.c_str()));
            return text;
        };
        // The value as parse reads it; nothing, said with the message wrong, when it does not.
        auto parsedValue = [&](auto parse, const char* wrong) -> decltype(parse(std::string())) {
            // The return type is spelled out because the returns differ in type: nullopt on one
            // path, the optional of parse on the other. It is an optional port for ParsePort and
            // an optional unsigned for ParseSeconds.
            const auto text = value();
            if (!text) return std::nullopt;
            auto parsed = parse(*text);
            // The message must hold exactly one %s, for the text as typed.
            if (!parsed) Complain(FormatText(wrong, text->c_str()));
            return parsed;
        };
        if (arg == "--help" || arg == "-h") {
            // The loop goes on after this, so a wrong option later in the line is still an error.
            arguments.Help = true;
        } else if (arg == "--version") {
            arguments.Version = true;
        } else if (arg == "--port") {
            const auto port = parsedValue(ParsePort, _("not a port number: %s"));
            if (!port) return false;
            arguments.Options.Port = *port;
        } else if (arg == "--bind") {
            const auto text = value();
            if (!text) return false;
            arguments.Options.BindAddress = *text;
        } else if (arg == "--author") {
            author = value();
            if (!author) return false;
        } else if (arg == "--list-max-age" || arg == "--riff-max-age") {
            const auto seconds = parsedValue(ParseSeconds, _("not a number of seconds: %s"));
            if (!seconds) return false;
            (arg == "--list-max-age" ? arguments.Options.ListMaxAge
                                     : arguments.Options.RiffMaxAge) = *seconds;
        } else if (arg == "--no-announce") {
            arguments.Options.Announce = false;
        } else if (arg == "--export") {
            arguments.ExportDir = value();
            if (!arguments.ExportDir) return false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short for this branch and is taken as a path.
            Complain(FormatText(_("unknown option %s"), arg.c_str()));
            return false;
        } else {
            paths.push_back(arg);
        }
    }
    // Decided before the paths are counted, since help and version need no collection.
    if (arguments.Help || arguments.Version) return true;
    if (paths.size() != 1) {
        Complain(paths.empty() ? _("which collection? Name one .kvr file.")
                               : _("one collection at a time, please."));
        return false;
    }
    std::error_code ec;
    // Made absolute and tidied by text alone: "/a/b/../c.kvr" becomes "/a/c.kvr" without a look at
    // the disk, so symbolic links are not followed. If the current folder cannot be found, the
    // path stays as typed.
    const auto absolute = std::filesystem::absolute(paths.front(), ec);
    arguments.Options.CollectionPath = ec ? paths.front() : absolute.lexically_normal().string();
    if (author) {
        // Typed in the user's locale; riff names are 8-bit Windows-1252, and the students' windows
        // read the whole line alike. A plain C locale still gets UTF-8 right.
        const char* codeset = nl_langinfo(CODESET);
        // This is glibc's name for the ASCII of the C locale. ASCII text means the same in UTF-8,
        // so the change costs nothing there.
        if (!codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0) codeset = "UTF-8";
        arguments.Options.Author = kelvoro::ToWindows1252(*author, codeset);
    }
    return true;
}

// Every connection holds a socket: the usual soft limit of 1024 open files would refuse
// connections before the server's own limit does. Raised as far as the system allows; where that
// is not far enough, the server takes fewer connections.
void AllowOpenFiles(kelvoro::TRiffServerOptions& options) {
    constexpr rlim_t kSpare = 64;  // the collection, the listening socket, epoll, pipes
    // A limit of 2000 connections, for example, asks for 2064 open files.
    const rlim_t wanted = options.ConnectionLimit + kSpare;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    // An ordinary process may raise its soft limit up to the hard one and no further.
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    // After a refusal the struct holds the value that was asked for, so the one in force is read
    // again.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) return;
    // With 1024 files granted, 1024 - 64 = 960 connections remain. The floor of 2 * kSpare keeps
    // the unsigned subtraction from wrapping when fewer than 64 are granted; the result is then
    // 64.
    options.ConnectionLimit =
        static_cast<unsigned>(std::max<rlim_t>(limit.rlim_cur, 2 * kSpare) - kSpare);
    Complain(FormatText(_("at most %u connections at once: the system allows %lu open files"),
                        options.ConnectionLimit, static_cast<unsigned long>(limit.rlim_cur)));
}

// Returns the exit status for main. Notices about riffs left out go to stderr, so stdout carries
// the summary alone.
int Export(const kelvoro::TRiffServerOptions& options, const std::string& dir) {
    try {
        const kelvoro::TExportCount count =
            kelvoro::ExportRiffLibrary(options.CollectionPath, options.Author, dir, &Complain);
        // The number of riffs alone picks singular or plural; the three file counts are plain
        // figures in both forms.
        std::fputs(FormatText(dngettext(kelvoro::kTextDomain,
                                        "Exported %d riff of %s to %s: %d written, %d unchanged, "
                                        "%d removed\n",
                                        "Exported %d riffs of %s to %s: %d written, %d unchanged, "
                                        "%d removed\n",
                                        static_cast<unsigned long>(count.Riffs)),
                              count.Riffs, options.CollectionPath.c_str(), dir.c_str(),
                              count.Written, count.Unchanged, count.Removed)
                       .c_str(),
                   stdout);
    } catch (const std::exception& e) {
        Complain(kelvoro::MessageWithCause(e));
        return 1;
    }
    return 0;
}

}  // namespace

// The exit status is 0 after help, version, a finished export or a stop by signal, 1 when the work
// raised an error, and 2 for a wrong command line.
int main(int argc, char** argv) {
    // Comes before the arguments are read, because complaints about them are translated too.
    kelvoro::InitTranslations();
    TArguments arguments;
    if (!ParseArguments(argc, argv, arguments)) {
        std::fputs(FormatText(_("Try '%s --help'.\n"), kProgram).c_str(), stderr);
        return 2;
    }
    if (arguments.Help) {
        PrintUsage();
        return 0;
    }
    if (arguments.Version) {
        std::printf("%s %s\n", kProgram, KELVORO_VERSION);
        return 0;
    }
    // Leaves before the stop signals are blocked, so Ctrl+C keeps its usual effect on an export.
    if (arguments.ExportDir) return Export(arguments.Options, *arguments.ExportDir);

    // Every thread the server starts inherits this mask, so the stop signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A blocked signal stays pending, so one that arrives while the server is starting is not
    // lost: sigwait takes it later.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Must come before the server is made, as it may lower the connection limit in the options the
    // server is built from.
    AllowOpenFiles(arguments.Options);

    arguments.Options.Notice = &Complain;
    try {
        // Declared before the announcer, whose count callback refers to it. Should an exception
        // leave this block, the announcer is destroyed first and the server after it.
        kelvoro::TRiffServer server(arguments.Options);
        const int riffs = server.Collection().Current()->Count();
        std::fputs(FormatText(dngettext(kelvoro::kTextDomain, "Serving %d riff of %s at %s\n",
                                        "Serving %d riffs of %s at %s\n",
                                        static_cast<unsigned long>(riffs)),
                              riffs, arguments.Options.CollectionPath.c_str(), server.Url().c_str())
                       .c_str(),
                   stdout);
        std::fputs(FormatText(_("Students type this address in Kelvoro's Online window: %s\n"),
                              server.Url().c_str())
                       .c_str(),
                   stdout);
        // Into a pipe or a file, stdout is buffered in blocks; without the flush the address would
        // not show while main waits below.
        std::fflush(stdout);
        // Stays empty with --no-announce, and the reset after the wait then does nothing.
        std::unique_ptr<kelvoro::TRiffAnnouncer> announcer;
        if (arguments.Options.Announce)
            announcer = std::make_unique<kelvoro::TRiffAnnouncer>(
                kelvoro::AnnouncementOf(arguments.Options, server));
        int received = 0;
        // The main thread sleeps here for as long as the server runs. Both signals mean the same,
        // so received is not looked at.
        sigwait(&stopSignals, &received);
        // Withdrawn first: no student is sent to a port that is closing.
        announcer.reset();
        server.Stop();
    } catch (const std::exception& e) {
        Complain(kelvoro::MessageWithCause(e));
        return 1;
    }
    return 0;
}
