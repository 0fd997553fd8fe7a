// The riff server under a class's load, on 127.0.0.1: 50 client threads ask for riff?ID of random
// riffs of a 1,000-riff collection for a fixed time, each request timed from connect (or send) to
// the last byte. Twice: keep-alive off (one connection per request, HTTP/1.0, as the download
// window asks) and keep-alive on (one HTTP/1.1 connection per client). The peer, in the same run
// and with the same libmicrohttpd settings (without our header deadline, which the library lacks),
// is a bare libmicrohttpd server answering every request with one fixed body of the riffs' mean
// size: the ceiling of the library on this machine. Every answer of ours carries its validators
// (ETag, Last-Modified, Cache-Control). Then the same twice more with conditional requests: each
// client sends the riff's ETag in If-None-Match, as a cache revalidating its copy does, and gets
// 304 without a body; the peer then answers every request with a bare 304. Prints requests per
// second, p50 and p99 latency, and ours / peer.
//
//   bench_riffserver [seconds per run, default 5] [clients, default 50]
#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/riff_server.h"
#include "tests/server/http_client.h"

namespace {

using namespace kelvoro;
using Clock = std::chrono::steady_clock;

// Byte by byte: GCC 12 sees a false out-of-bounds in vector::insert of a short list at -O3.
void Append(std::vector<std::uint8_t>& to, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) to.push_back(b);
}

// A format-1 song: a tempo track and a sax track of random notes, 0.5 to 6 KB.
std::vector<std::uint8_t> RandomSong(std::mt19937& random) {
    std::vector<std::uint8_t> events = {0, 0xC0, 65};
    const int notes = 40 + static_cast<int>(random() % 500);
    for (int i = 0; i < notes; ++i) {
        const auto note = static_cast<std::uint8_t>(50 + random() % 30);
        Append(events, {std::uint8_t(random() % 48), 0x90, note, 100, 48, 0x80, note, 0});
    }
    Append(events, {0, 0xFF, 0x2F, 0});
    std::vector<std::uint8_t> song;
    Append(song,
           {'M', 'T', 'h', 'd', 0,  0, 0,    6,    0, 1,    0,    2,    0, 96,   'M',  'T', 'r',
            'k', 0,   0,   0,   11, 0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20, 0, 0xFF, 0x2F, 0});
    const auto n = static_cast<std::uint32_t>(events.size());
    Append(song, {'M', 'T', 'r', 'k', std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                  std::uint8_t(n >> 8), std::uint8_t(n)});
    for (std::uint8_t b : events) song.push_back(b);
    return song;
}

struct TResult {
    double PerSecond = 0;
    double P50Ms = 0;
    double P99Ms = 0;
    long Failed = 0;
};

// tags: the riffs' ETags, in the order of ids, to ask conditionally (304 expected); none: plain
// requests (200 expected).
TResult Load(std::uint16_t port, const std::vector<std::int32_t>& ids, int clients, double seconds,
             bool keepAlive, const std::vector<std::string>* tags = nullptr) {
    std::atomic<bool> stop{false};
    std::atomic<long> failed{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c) + 1);
            auto& mine = latencies[static_cast<std::size_t>(c)];
            std::unique_ptr<testing::TClientSocket> socket;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t k = random() % ids.size();
                const std::string target = "/kelvoro/riff?" + std::to_string(ids[k]);
                const std::string headers = tags ? "If-None-Match: " + (*tags)[k] + "\r\n" : "";
                const int expected = tags ? 304 : 200;
                const auto start = Clock::now();
                bool ok;
                if (keepAlive) {
                    if (!socket) socket = std::make_unique<testing::TClientSocket>(port);
                    ok = socket->Connected() &&
                         testing::ExchangeKeepAlive(*socket, target, headers, expected);
                    if (!ok) socket.reset();
                } else {
                    ok = testing::HttpGet(port, target, "GET", 10, headers).Status == expected;
                }
                if (!ok) {
                    ++failed;
                    continue;
                }
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    TResult result;
    result.Failed = failed;
    if (all.empty()) return result;
    result.PerSecond = static_cast<double>(all.size()) / seconds;
    result.P50Ms = all[all.size() / 2];
    result.P99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return result;
}

// The peer: libmicrohttpd with our settings, one fixed answer for every request: a body of the
// given size, or a bare 304 (notModified).
struct TBarePeer {
    std::vector<std::uint8_t> Body;
    unsigned Status;
    MHD_Daemon* Daemon = nullptr;
    std::uint16_t Port = 0;

    TBarePeer(std::size_t size, bool notModified)
        : Body(notModified ? 0 : size, 0x5A),
          Status(notModified ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK) {
        Daemon = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr,
            [](void* cls, MHD_Connection* connection, const char*, const char*, const char*,
               const char*, std::size_t*, void** state) -> MHD_Result {
                // Answered at the second call, as in the server, so connections are kept alive.
                static int seen;
                if (!*state) {
                    *state = &seen;
                    return MHD_YES;
                }
                auto& peer = *static_cast<TBarePeer*>(cls);
                MHD_Response* response = MHD_create_response_from_buffer(
                    peer.Body.size(), peer.Body.data(), MHD_RESPMEM_PERSISTENT);
                if (peer.Status == MHD_HTTP_OK)
                    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                            "application/octet-stream");
                const MHD_Result queued = MHD_queue_response(connection, peer.Status, response);
                MHD_destroy_response(response);
                return queued;
            },
            this, MHD_OPTION_THREAD_POOL_SIZE, 4u, MHD_OPTION_CONNECTION_LIMIT, 2048u,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, 128u, MHD_OPTION_CONNECTION_TIMEOUT, 15u,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, std::size_t{16 * 1024}, MHD_OPTION_END);
        if (Daemon) Port = MHD_get_daemon_info(Daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~TBarePeer() {
        if (Daemon) MHD_stop_daemon(Daemon);
    }
};

void Print(const char* what, const TResult& ours, const TResult& peer) {
    std::printf("%-26s ours %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  (%ld failed)\n", what,
                ours.PerSecond, ours.P50Ms, ours.P99Ms, ours.Failed);
    std::printf("%-26s peer %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  (%ld failed)\n", "",
                peer.PerSecond, peer.P50Ms, peer.P99Ms, peer.Failed);
    std::printf("%-26s ours/peer: req/s %.2f, p99 %.2f\n", "", ours.PerSecond / peer.PerSecond,
                ours.P99Ms / peer.P99Ms);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
    const int riffCount = 1000;

    const auto dir = std::filesystem::temp_directory_path() /
                     ("kelvoro-bench-riffserver-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "class.kvr").string();
    std::vector<std::int32_t> ids;
    std::size_t plainBytes = 0;
    {
        CreateCollection(path);
        TKvrTable cursor;
        OpenRiffTable(cursor, path);
        std::mt19937 random(42);
        for (int i = 0; i < riffCount; ++i) {
            TRiffImport riff{"Riff " + std::to_string(i), RandomSong(random), 0, 1, 79, 50};
            plainBytes += riff.Data.size();
            ids.push_back(AppendRiffRecord(cursor, riff));
        }
    }

    TRiffServerOptions options;
    options.CollectionPath = path;
    options.Port = 0;
    TRiffServer server(options);
    std::size_t served = 0;
    std::vector<std::string> tags;
    for (std::int32_t id : ids) {
        const TRiffCatalogue::TServedRiff* riff = server.Collection().Current()->Riff(id);
        served += riff->Body.size();
        tags.push_back(riff->ETag);
    }
    TBarePeer peer(served / ids.size(), false), notModifiedPeer(0, true);
    if (!peer.Daemon || !notModifiedPeer.Daemon) {
        std::fprintf(stderr, "the peer did not start\n");
        return 1;
    }

    std::printf(
        "riff server: %d riffs (MIDI %zu bytes, sent %zu bytes on average), %d clients, "
        "%.0f s per run, %u server threads\n",
        riffCount, plainBytes / ids.size(), served / ids.size(), clients, seconds, options.Threads);
    for (bool keepAlive : {false, true}) {
        const TResult ours = Load(server.Port(), ids, clients, seconds, keepAlive);
        const TResult bare = Load(peer.Port, ids, clients, seconds, keepAlive);
        Print(keepAlive ? "riff?, keep-alive on" : "riff?, keep-alive off", ours, bare);
    }
    for (bool keepAlive : {false, true}) {
        const TResult ours = Load(server.Port(), ids, clients, seconds, keepAlive, &tags);
        const TResult bare = Load(notModifiedPeer.Port, ids, clients, seconds, keepAlive, &tags);
        Print(keepAlive ? "riff? 304, keep-alive on" : "riff? 304, keep-alive off", ours, bare);
    }
    server.Stop();
    std::filesystem::remove_all(dir);
    return 0;
}
