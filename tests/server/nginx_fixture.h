#pragma once
// A real nginx for the tests and benchmarks, run with the site configurations the README gives a
// school (its section "A riff library for a school"), so that what the README says is what is
// tested. Only what ties a site to one machine is replaced: the listen address, the folder served,
// the riff server's port and the cache and log paths, all into a temporary folder. nginx runs as
// a child of the test on 127.0.0.1 on a free port until Stop() or the destructor.
//
// Not thread-safe: one test thread starts and stops it; any thread may send it requests.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/server/http_client.h"

namespace kelvoro::testing {

// Waits for a condition something else brings about, trying every step; false when the deadline
// passes first.
inline bool WaitUntil(const std::function<bool()>& reached,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10),
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The nginx program, or "" when it is not installed.
inline std::string NginxProgram() {
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// The two sites of the README.
enum class TNginxSite {
    CachingProxy,   // the block that proxies to kelvoro-riffserver (proxy_pass)
    StaticLibrary,  // the block that serves an export (root)
};

// The fenced ```nginx blocks of the README section headed "## <section>", in order.
inline std::vector<std::string> MarkdownNginxBlocks(const std::string& markdownPath,
                                                    const std::string& section) {
    std::ifstream file(markdownPath);
    std::vector<std::string> blocks;
    std::string line, block;
    bool inSection = false, inBlock = false;
    while (std::getline(file, line)) {
        if (!inBlock && line.rfind("## ", 0) == 0) inSection = line == "## " + section;
        if (!inSection) continue;
        if (!inBlock && line == "```nginx") {
            inBlock = true;
            block.clear();
        } else if (inBlock && line == "```") {
            inBlock = false;
            blocks.push_back(block);
        } else if (inBlock) {
            block += line + "\n";
        }
    }
    return blocks;
}

// The README's configuration of site; "" when the README has no such block.
inline std::string ReadmeNginxSite(TNginxSite site) {
    const std::string needle = site == TNginxSite::CachingProxy ? "proxy_pass" : "root ";
    for (const std::string& block :
         MarkdownNginxBlocks(KELVORO_SOURCE_DIR "/README.md", "A riff library for a school"))
        if (block.find(needle) != std::string::npos) return block;
    return "";
}

// One line of the access log the fixture asks nginx for.
struct TNginxLogLine {
    std::string Target;       // "/kelvoro/riff?3"
    int Status = 0;           // what the client got
    std::string CacheStatus;  // $upstream_cache_status: HIT, MISS, EXPIRED, REVALIDATED, ...; "-"
    std::string UpstreamStatus;  // what the riff server answered nginx; "-" when it was not asked
};

// A header field's value, "" when the reply has none.
inline std::string Field(const THttpReply& reply, std::string_view name) {
    return HeaderValue(reply, name).value_or("");
}

class TNginx {
  public:
    using Clock = std::chrono::steady_clock;

    TNginx() {
        char pattern[] = "/tmp/kelvoro-nginx-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        // Under root the workers run as nobody, as a packaged nginx runs as www-data: they must
        // reach the cache and the library.
        ::chmod(dir_.c_str(), 0755);
        std::filesystem::create_directories(Library());
        ::chmod(Library().c_str(), 0755);
    }
    ~TNginx() {
        Stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    TNginx(const TNginx&) = delete;
    TNginx& operator=(const TNginx&) = delete;

    const std::string& Dir() const { return dir_; }
    // The folder the static site serves: its `root` stands for this one.
    std::string Library() const { return dir_ + "/library"; }
    std::uint16_t Port() const { return port_; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/kelvoro/"; }

    // Starts nginx with the README's configuration of site, in front of a riff server on
    // upstreamPort for the caching proxy. "" once nginx answers; otherwise what went wrong, with
    // nginx's own words.
    std::string Start(TNginxSite site, std::uint16_t upstreamPort = 0, int workers = 1) {
        if (NginxProgram().empty()) return "nginx is not installed";
        if (dir_.empty()) return "no temporary folder";
        std::string error;
        // A free port can be taken by someone else before nginx binds it: try another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreePort();
            const std::string snippet = Localised(ReadmeNginxSite(site), site, upstreamPort, error);
            if (!error.empty()) return error;
            WriteConfiguration(snippet, workers);
            error = Launch();
            if (error.empty()) return "";
            Stop();
            if (error.find("Address already in use") == std::string::npos) break;
        }
        return error;
    }

    // A graceful stop (SIGQUIT); the whole process group is killed when it takes too long.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGQUIT);
        if (!Reaped(std::chrono::seconds(10))) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    std::vector<TNginxLogLine> Log() const {
        std::vector<TNginxLogLine> lines;
        std::ifstream file(dir_ + "/access.log");
        std::string text;
        while (std::getline(file, text)) {
            std::istringstream fields(text);
            TNginxLogLine line;
            fields >> line.Target >> line.Status >> line.CacheStatus >> line.UpstreamStatus;
            lines.push_back(line);
        }
        return lines;
    }
    // The requests nginx sent the riff server, by its access log.
    int UpstreamRequests() const {
        int asked = 0;
        for (const TNginxLogLine& line : Log()) asked += line.UpstreamStatus != "-";
        return asked;
    }
    // Waits until the access log holds count lines (nginx logs a request just after its answer);
    // false when the deadline passes first.
    bool WaitForLogLines(std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        return WaitUntil([&] { return Log().size() >= count; }, deadline);
    }
    std::string ErrorLog() const {
        std::ifstream file(dir_ + "/error.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

  private:
    // The README's site with this machine's paths and ports; error says what could not be
    // replaced (the README changed shape).
    std::string Localised(const std::string& readme, TNginxSite site, std::uint16_t upstreamPort,
                          std::string& error) const {
        if (readme.empty()) {
            error = "README.md has no nginx block for this site";
            return "";
        }
        std::istringstream lines(readme);
        std::string out, line;
        int listens = 0, roots = 0, caches = 0, upstreams = 0;
        while (std::getline(lines, line)) {
            // A directive's first argument, on a line that is no comment: "  listen 80;".
            const std::size_t nameAt = line.find_first_not_of(" \t");
            const std::size_t nameEnd = line.find_first_of(" \t", nameAt);
            const std::size_t valueAt = line.find_first_not_of(" \t", nameEnd);
            const std::size_t valueEnd = line.find_first_of(" \t;{", valueAt);
            if (valueAt != std::string::npos && valueEnd != valueAt) {
                const std::string name = line.substr(nameAt, nameEnd - nameAt);
                std::string value = line.substr(valueAt, valueEnd - valueAt);
                if (name == "listen") {
                    value = "127.0.0.1:" + std::to_string(port_);
                    ++listens;
                } else if (name == "root") {
                    value = Library();
                    ++roots;
                } else if (name == "proxy_cache_path") {
                    value = dir_ + "/cache";
                    ++caches;
                } else if (name == "server") {
                    value = "127.0.0.1:" + std::to_string(upstreamPort);
                    ++upstreams;
                } else if ((name == "access_log" || name == "error_log") && value != "off") {
                    value = dir_ + "/" + name + ".site.log";
                }
                line.replace(valueAt, valueEnd - valueAt, value);
            }
            out += line + "\n";
        }
        if (listens == 0) error = "the README's site has no listen line";
        if (site == TNginxSite::StaticLibrary && roots != 1)
            error = "the README's static site needs one root";
        if (site == TNginxSite::CachingProxy && (caches != 1 || upstreams == 0))
            error = "the README's caching proxy needs one proxy_cache_path and an upstream server";
        return out;
    }

    static std::uint16_t FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        std::uint16_t port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        if (fd >= 0) ::close(fd);
        return port;
    }

    // The workers' user: nobody when nginx starts as root (its own default user), which shows
    // that the library and the cache are readable by a user other than the one who made them.
    static std::string UserLine() {
        if (::geteuid() != 0) return "";  // the workers stay this user
        if (::getpwnam("nobody") && ::getgrnam("nogroup")) return "user nobody nogroup;\n";
        return "user root;\n";
    }

    // What a packaged nginx.conf says before it includes the sites.
    static std::string MimeTypesLines() {
        const char* types = "/etc/nginx/mime.types";
        return std::string(::access(types, R_OK) == 0 ? "    include " + std::string(types) + ";\n"
                                                      : "") +
               "    default_type application/octet-stream;\n";
    }

    void WriteConfiguration(const std::string& snippet, int workers) const {
        const std::string d = dir_ + "/";
        std::ofstream conf(d + "nginx.conf", std::ios::trunc);
        conf << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\n"
             << UserLine() << "pid " << d << "nginx.pid;\nerror_log " << d << "error.log warn;\n"
             << "events {\n    worker_connections 1024;\n}\n"
             << "http {\n"
             << MimeTypesLines()
             << "    log_format kelvoro_test '$request_uri $status $upstream_cache_status "
                "$upstream_status';\n"
             << "    access_log " << d << "access.log kelvoro_test;\n"
             << "    client_body_temp_path " << d << "client_body_temp;\n"
             << "    proxy_temp_path " << d << "proxy_temp;\n"
             << "    fastcgi_temp_path " << d << "fastcgi_temp;\n"
             << "    uwsgi_temp_path " << d << "uwsgi_temp;\n"
             << "    scgi_temp_path " << d << "scgi_temp;\n"
             << snippet << "}\n";
    }

    bool Reaped(std::chrono::milliseconds deadline) {
        return WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }, deadline);
    }

    std::string Launch() {
        const std::string output = dir_ + "/nginx.out";
        // -e: where nginx complains before it has read error_log.
        std::vector<std::string> args = {NginxProgram(),       "-p", dir_ + "/",         "-c",
                                         dir_ + "/nginx.conf", "-e", dir_ + "/error.log"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t test = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its own process group, so that a stuck master and its workers go together; and gone
            // with the test, should the test die without stopping it.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != test) ::_exit(127);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) return "cannot start nginx";
        const auto until = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "nginx stopped at once:\n" + ErrorLog();
            }
            if (TClientSocket(port_, 1).Connected()) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "nginx does not answer on port " + std::to_string(port_) + ":\n" + ErrorLog();
    }

    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kelvoro::testing
