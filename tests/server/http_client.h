#pragma once
// A minimal HTTP/1.0 client over a plain socket for the server's tests and benchmark: every call
// has a deadline, so a server that stalls fails the caller instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kelvoro::testing {

// A connected socket, closed when it goes.
class TClientSocket {
  public:
    TClientSocket(std::uint16_t port, int timeoutSeconds = 10) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        timeval tv{timeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TClientSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Handle() const { return fd_; }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Everything up to the end of the connection (the server's close or reset); false when the
    // deadline came first.
    bool ReceiveAll(std::string& out) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
};

struct THttpReply {
    int Status = 0;  // 0: no complete answer
    std::string Headers;
    std::string Body;
};

// The value of the first header line with this name (any case), or nothing.
inline std::optional<std::string> HeaderValue(const THttpReply& reply, std::string_view name) {
    std::size_t at = reply.Headers.find("\r\n");
    while (at != std::string::npos && at + 2 < reply.Headers.size()) {
        const std::size_t start = at + 2, end = reply.Headers.find("\r\n", start);
        const std::string_view line = std::string_view(reply.Headers).substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

// Splits a complete HTTP response.
inline THttpReply ParseReply(const std::string& raw) {
    THttpReply reply;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos || raw.size() < 12) return reply;
    reply.Status = std::stoi(raw.substr(9, 3));
    reply.Headers = raw.substr(0, end + 2);
    reply.Body = raw.substr(end + 4);
    return reply;
}

// One request as the download window sends it (HTTP/1.0: the server closes after the answer).
// extraHeaders: further header lines, each ending with CR LF.
inline THttpReply HttpGet(std::uint16_t port, const std::string& target,
                          const std::string& method = "GET", int timeoutSeconds = 10,
                          const std::string& extraHeaders = "") {
    TClientSocket socket(port, timeoutSeconds);
    std::string raw;
    if (!socket.Connected() ||
        !socket.Send(method + " " + target +
                     " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/4.0 (compatible; "
                     "Kelvoro)\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
                     "*/*\r\n" +
                     extraHeaders + "\r\n") ||
        !socket.ReceiveAll(raw))
        return {};
    return ParseReply(raw);
}

// One request on a kept-alive HTTP/1.1 connection: true when an answer of the expected status came
// whole (its headers, then Content-Length bytes of body; a 304 has none). The next request on the
// socket shows whether the server kept the connection. extraHeaders: as for HttpGet.
inline bool ExchangeKeepAlive(TClientSocket& socket, const std::string& target,
                              const std::string& extraHeaders = "", int expectedStatus = 200) {
    if (!socket.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n"))
        return false;
    const std::string status = std::to_string(expectedStatus);
    std::string raw;
    char buffer[16384];
    std::size_t headerEnd = std::string::npos, total = 0;
    for (;;) {
        const ssize_t n = ::recv(socket.Handle(), buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        raw.append(buffer, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = raw.find("\r\n\r\n");
            if (headerEnd == std::string::npos) continue;
            if (raw.size() < 12 || raw.compare(9, 3, status) != 0) return false;
            total = headerEnd + 4;
            if (expectedStatus != 304) {
                std::string lower = raw.substr(0, headerEnd);
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                const std::size_t at = lower.find("content-length:");
                if (at == std::string::npos) return false;
                total += std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            }
        }
        if (raw.size() >= total) return raw.size() == total;
    }
}

}  // namespace kelvoro::testing
