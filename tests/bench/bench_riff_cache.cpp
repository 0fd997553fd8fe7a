// A school's load on 127.0.0.1 through the README's two nginx sites, in one run: the caching proxy
// in front of the riff server, then nginx serving the same collection exported. A collection of
// 500 riffs; 1,000 students, each on one kept-alive connection asking list?0 and then every riff
// the list names, at most 64 students at once. Each request is timed from its send to its last
// byte. Prints per site: requests per second, p50 and p99 latency, the requests that reached
// kelvoro-riffserver (by nginx's log) and the share answered without it; then the same load on the
// riff server alone, the peer that shows what the cache spares it, and the ratios.
//
//   bench_riff_cache [students, default 1000] [at once, default 64] [seconds per site at most, 300]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/library_export.h"
#include "server/riff_server.h"
#include "tests/riffs/riff_fixtures.h"
#include "tests/server/nginx_fixture.h"

namespace {

using namespace kelvoro;
using testing::TClientSocket;
using testing::THttpReply;
using testing::TNginx;
using testing::TNginxSite;
using Clock = std::chrono::steady_clock;

constexpr int kRiffs = 500;

// One request on a kept-alive connection, its answer read whole by its Content-Length; false when
// the connection failed or the answer is not a 200 with a body.
bool Exchange(TClientSocket& socket, const std::string& target, std::string& body) {
    if (!socket.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
    std::string raw;
    char buffer[16384];
    std::size_t total = std::string::npos;
    while (total == std::string::npos || raw.size() < total) {
        const ssize_t n = ::recv(socket.Handle(), buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        raw.append(buffer, static_cast<std::size_t>(n));
        const std::size_t headerEnd = raw.find("\r\n\r\n");
        if (total != std::string::npos || headerEnd == std::string::npos) continue;
        THttpReply reply = testing::ParseReply(raw.substr(0, headerEnd + 4));
        const auto length = testing::HeaderValue(reply, "Content-Length");
        if (reply.Status != 200 || !length) return false;
        total = headerEnd + 4 + std::strtoul(length->c_str(), nullptr, 10);
    }
    body = raw.substr(raw.find("\r\n\r\n") + 4);
    return raw.size() == total && !body.empty();
}

struct TResult {
    int Students = 0;
    long Requests = 0;
    long Failed = 0;
    double Seconds = 0;
    double P50Ms = 0;
    double P99Ms = 0;
};

TResult Load(std::uint16_t port, int students, int atOnce, double maxSeconds) {
    std::atomic<int> next{0}, done{0};
    std::atomic<long> failed{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(atOnce));
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(maxSeconds));
    std::vector<std::thread> clients;
    for (int c = 0; c < atOnce; ++c) {
        clients.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            for (int s = next++; s < students && Clock::now() < until; s = next++) {
                auto socket = std::make_unique<TClientSocket>(port);
                auto ask = [&](const std::string& target, std::string& body) {
                    const auto sent = Clock::now();
                    if (!Exchange(*socket, target, body)) {
                        ++failed;
                        socket = std::make_unique<TClientSocket>(port);
                        return false;
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                    return true;
                };
                std::string list, riff;
                if (!ask("/kelvoro/list?0", list)) continue;
                std::istringstream lines(list);
                for (std::string line; std::getline(lines, line) && Clock::now() < until;)
                    ask("/kelvoro/riff?" + line.substr(0, line.find('\t')), riff);
                ++done;
            }
        });
    }
    for (auto& t : clients) t.join();
    TResult result;
    result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.Students = done;
    result.Failed = failed;
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    result.Requests = static_cast<long>(all.size());
    if (!all.empty()) {
        result.P50Ms = all[all.size() / 2];
        result.P99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return result;
}

void Print(const char* what, const TResult& r) {
    std::printf(
        "%-22s %d students in %.1f s, %ld requests (%ld failed): %.0f req/s, p50 %.2f ms, "
        "p99 %.2f ms\n",
        what, r.Students, r.Seconds, r.Requests, r.Failed,
        static_cast<double>(r.Requests) / r.Seconds, r.P50Ms, r.P99Ms);
}

// Runs the load against nginx with site and prints its lines; nothing when nginx did not start.
std::optional<TResult> Measure(TNginx& nginx, TNginxSite site, std::uint16_t upstream, int students,
                               int atOnce, double maxSeconds, const char* what) {
    if (const std::string error = nginx.Start(site, upstream, 2); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return std::nullopt;
    }
    const std::size_t logged = nginx.Log().size();
    const TResult r = Load(nginx.Port(), students, atOnce, maxSeconds);
    nginx.WaitForLogLines(logged + static_cast<std::size_t>(r.Requests + r.Failed));
    std::map<std::string, long> byCacheStatus;
    long reached = 0, answered = 0;
    const auto log = nginx.Log();
    for (std::size_t i = logged; i < log.size(); ++i) {
        ++answered;
        ++byCacheStatus[log[i].CacheStatus];
        reached += log[i].UpstreamStatus != "-";
    }
    nginx.Stop();
    Print(what, r);
    std::printf("%-22s reached kelvoro-riffserver: %ld; answered without it: %.3f %%;", "", reached,
                100.0 * static_cast<double>(answered - reached) / std::max(1L, answered));
    for (const auto& [status, count] : byCacheStatus) std::printf(" %s %ld", status.c_str(), count);
    std::printf("\n");
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int students = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int atOnce = argc > 2 ? std::atoi(argv[2]) : 64;
    const double maxSeconds = argc > 3 ? std::atof(argv[3]) : 300.0;
    if (testing::NginxProgram().empty()) {
        std::fprintf(stderr, "nginx is not installed\n");
        return 1;
    }
    TNginx nginx;
    const std::string path = nginx.Dir() + "/class.kvr";
    std::size_t plainBytes = 0;
    {
        std::mt19937 random(42);
        std::vector<TRiffImport> riffs;
        for (int i = 0; i < kRiffs; ++i) {
            test::TRiffSpec spec;
            spec.Notes.resize(8 + random() % 56);
            for (int& note : spec.Notes) note = 50 + static_cast<int>(random() % 30);
            riffs.push_back(test::StoredRiff("Riff " + std::to_string(i), spec));
            plainBytes += riffs.back().Data.size();
        }
        test::MakeCollectionWith(path, riffs);
    }
    TRiffServerOptions options;
    options.CollectionPath = path;
    options.Port = 0;
    options.Announce = false;
    TRiffServer server(options);
    std::size_t sent = 0;
    for (const auto& riff : server.Collection().Current()->Riffs()) sent += riff.Body.size();
    ExportRiffLibrary(path, "", nginx.Library(), {});

    std::printf(
        "%d riffs (MIDI %zu bytes, sent %zu bytes on average), %d students, %d at once, "
        "list max-age %u s, riff max-age %u s, nginx with 2 workers\n",
        kRiffs, plainBytes / kRiffs, sent / kRiffs, students, atOnce, options.ListMaxAge,
        options.RiffMaxAge);
    const auto cache = Measure(nginx, TNginxSite::CachingProxy, server.Port(), students, atOnce,
                               maxSeconds, "nginx cache");
    const auto library = Measure(nginx, TNginxSite::StaticLibrary, 0, students, atOnce, maxSeconds,
                                 "nginx static library");
    // What the cache spares the server: the same load on the riff server alone.
    const TResult alone = Load(server.Port(), students, atOnce, maxSeconds);
    Print("riff server alone", alone);
    if (!cache || !library) return 1;
    std::printf(
        "cache / static library: req/s %.2f, p99 %.2f; cache / riff server alone: req/s "
        "%.2f, p99 %.2f\n",
        (cache->Requests / cache->Seconds) / (library->Requests / library->Seconds),
        cache->P99Ms / library->P99Ms,
        (cache->Requests / cache->Seconds) / (alone.Requests / alone.Seconds),
        cache->P99Ms / alone.P99Ms);
    server.Stop();
    return 0;
}
