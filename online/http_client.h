#pragma once
// THttpClient: the download window's asynchronous HTTP client, on Qt Network. One GET at a time;
// the body goes into a memory stream the caller gives; completion comes later, on the window
// thread, with an error code in the numbering the window reports: 0 when the exchange worked
// (whatever the HTTP status), a socket error number (10004..11004) when the connection failed,
// and small numbers for the client's own failures.
//
// A server is untrusted: every request has deadlines (to connect, in all, and without progress),
// and a body larger than MaxBodySize is not read further. Not thread-safe: the window thread only.

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/memory_stream.h"

namespace kelvoro {

enum THttpRequest { httpGET = 1 };

// The client's own failures (below 200, so the window shows the socket-error text for them, or a
// text of its own).
inline constexpr int kHttpErrAborted = 3;
inline constexpr int kHttpErrTooLarge = 4;
inline constexpr int kHttpErrProtocol = 5;
inline constexpr int kHttpErrBusy = 1;
// The answer was a redirection that was not followed (a loop, another scheme than http or https,
// no target): see RedirectTarget().
inline constexpr int kHttpErrRedirect = 6;
// ProxyPort is neither empty (port 80) nor a port number from 1 to 65535; nothing was sent.
inline constexpr int kHttpErrProxyPort = 7;

// Socket error numbers the connection failures map onto.
inline constexpr int kWsaConnReset = 10054;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnRefused = 10061;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaNetDown = 10050;
inline constexpr int kWsaConnAborted = 10053;

// A failure to reach the server or to keep talking to it (the 10004..11004 range).
constexpr bool IsSocketError(int code) {
    return code >= 10004 && code <= 11004;
}

// The answer said its content did not change since the validators sent with the request.
inline constexpr int kHttpNotModified = 304;

// A validator worth keeping and sending back: short, printable ASCII. A server can send anything;
// an entity tag of 100 kB would be sent back with every request.
bool IsUsableValidator(const QByteArray& value);

// The text of a socket error number, untranslated; "Not a WinSock error" for any other number.
const char* SocketErrorText(int code);

// The error number of a failed reply.
int SocketErrorOf(QNetworkReply::NetworkError error);

class THttpClient : public QObject {
  public:
    static constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; Kelvoro)";
    static constexpr const char* kAccept =
        "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";

    THttpClient();
    ~THttpClient() override;
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    QString URL;
    QString Proxy;      // host; empty for none
    QString ProxyPort;  // text of the port box
    TMemoryStream* RcvdStream = nullptr;
    std::int64_t MaxBodySize = 4 * 1024 * 1024;
    int ConnectTimeoutMs = 10000;
    int TotalTimeoutMs = 30000;
    int StallTimeoutMs = 15000;
    // Validators of an answer held from before, sent with the next GET when not empty; the
    // server may then answer 304 Not Modified with no body.
    QByteArray IfNoneMatch;
    QByteArray IfModifiedSince;

    // Starts a GET without waiting; OnRequestDone follows (unless aborted with the handler off).
    void GetASync();
    // Ends a request in progress at once; it completes with kHttpErrAborted.
    void Abort();
    bool Busy() const { return reply_ != nullptr; }

    int StatusCode() const { return statusCode_; }
    // The last line the server sent: its status line, or the last header line.
    const QString& LastResponse() const { return lastResponse_; }
    // The address the request ended at: URL, or where redirections led.
    const QString& Address() const { return address_; }
    // With kHttpErrRedirect: where the server sent the request; empty when it named no place.
    const QString& RedirectTarget() const { return redirectTarget_; }
    // The answer's validators as sent, for the next request of the same address; empty when it
    // sent none or one no cache would send (see IsUsableValidator).
    const QByteArray& ETag() const { return etag_; }
    const QByteArray& LastModified() const { return lastModified_; }

    std::function<void(THttpRequest request, int error)> OnRequestDone;

  private:
    void ReadSome();
    void Finished();
    void Fail(int error);
    void Complete(int error);
    bool ApplyProxy();

    QNetworkAccessManager manager_;
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply_{nullptr, nullptr};
    QTimer connectTimer_;
    QTimer totalTimer_;
    QTimer stallTimer_;
    int statusCode_ = 0;
    QString lastResponse_;
    QString address_;
    QString redirectTarget_;
    QByteArray etag_;
    QByteArray lastModified_;
    int pendingError_ = 0;
};

}  // namespace kelvoro
