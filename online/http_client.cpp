/*
 * Runs one HTTP GET at a time and sums up its ending in one error number for the handler. GetASync
 * clears the last results, sets the proxy and starts a reply, whose signals drive ReadSome until
 * Finished judges how the exchange ended. The timers, the size checks and Abort go through Fail,
 * which notes a code in pendingError_ and aborts the reply, so these endings reach the same
 * judgement. A set reply_ marks a request as running. Callers fill in the public fields before
 * GetASync and read the results once the handler runs.
 */
#include "online/http_client.h"

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <utility>

#include "base/i18n.h"

namespace kelvoro {

namespace {

constexpr qint64 kReadChunk = 64 * 1024;

constexpr std::pair<int, const char*> kSocketErrors[] = {
    {0, N_("No Error")},
    {10004, N_("Interrupted system call")},
    {10009, N_("Bad file number")},
    {10013, N_("Permission denied")},
    {10014, N_("Bad address")},
    {10022, N_("Invalid argument")},
    {10024, N_("Too many open files")},
    {10035, N_("Operation would block")},
    {10036, N_("Operation now in progress")},
    {10037, N_("Operation already in progress")},
    {10038, N_("Socket operation on non-socket")},
    {10039, N_("Destination address required")},
    {10040, N_("Message too long")},
    {10041, N_("Protocol wrong type for socket")},
    {10042, N_("Protocol not available")},
    {10043, N_("Protocol not supported")},
    {10044, N_("Socket type not supported")},
    {10045, N_("Operation not supported on socket")},
    {10046, N_("Protocol family not supported")},
    {10047, N_("Address family not supported by protocol family")},
    {10048, N_("Address already in use")},
    {10049, N_("Address not available")},
    {10050, N_("Network is down")},
    {10051, N_("Network is unreachable")},
    {10052, N_("Network dropped connection on reset")},
    {10053, N_("Connection aborted")},
    {10054, N_("Connection reset by peer")},
    {10055, N_("No buffer space available")},
    {10056, N_("Socket is already connected")},
    {10057, N_("Socket is not connected")},
    {10058, N_("Can't send after socket shutdown")},
    {10059, N_("Too many references: can't splice")},
    {10060, N_("Connection timed out")},
    {10061, N_("Connection refused")},
    {10062, N_("Too many levels of symbolic links")},
    {10063, N_("File name too long")},
    {10064, N_("Host is down")},
    {10065, N_("No route to host")},
    {10066, N_("Directory not empty")},
    {10067, N_("Too many processes")},
    {10068, N_("Too many users")},
    {10069, N_("Disc quota exceeded")},
    {10070, N_("Stale NFS file handle")},
    {10071, N_("Too many levels of remote in path")},
    {10091, N_("Network sub-system is unusable")},
    {10092, N_("WinSock DLL cannot support this application")},
    {10093, N_("WinSock not initialized")},
    {11001, N_("Host not found")},
    {11002, N_("Non-authoritative host not found")},
    {11003, N_("Non-recoverable error")},
    {11004, N_("No Data")},
};

// The deleter of reply_. Finished drops the reply while the reply's own finished signal is still
// being delivered, so deleting it on the spot would destroy the sender in mid-call; deleteLater
// waits for the event loop.
void DeleteLater(QNetworkReply* reply) {
    if (reply != nullptr) reply->deleteLater();
}

}  // namespace

// Applied both to validators about to be sent and to those received. Space to 0x7E passes, so CR
// and LF cannot end a header line early; bytes from 0x80 up fail whether char is signed or not. An
// unset field is empty and so is not sent.
bool IsUsableValidator(const QByteArray& value) {
    constexpr qsizetype kMaxValidator = 256;
    if (value.isEmpty() || value.size() > kMaxValidator) return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

const char* SocketErrorText(int code) {
    for (const auto& [number, text] : kSocketErrors) {
        if (number == code) return text;
    }
    return N_("Not a WinSock error");
}

int SocketErrorOf(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::NoError:
            return 0;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::ProxyConnectionRefusedError:
            return kWsaConnRefused;
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::ProxyConnectionClosedError:
            return kWsaConnReset;
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::ProxyNotFoundError:
            return kWsaHostNotFound;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::ProxyTimeoutError:
            return kWsaTimedOut;
        case QNetworkReply::OperationCanceledError:
            return kHttpErrAborted;
        case QNetworkReply::SslHandshakeFailedError:
            return kWsaConnAborted;
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::BackgroundRequestNotAllowedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::UnknownProxyError:
            return kWsaNetDown;
        // This code lies outside IsSocketError's range. Finished relies on that to tell a
        // redirection Qt refused from one whose target could not be reached.
        default:
            return kHttpErrProtocol;
    }
}

THttpClient::THttpClient() {
    for (QTimer* timer : {&connectTimer_, &totalTimer_, &stallTimer_}) {
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this] { Fail(kWsaTimedOut); });
    }
    // Redirections are followed, but never from https down to http.
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

THttpClient::~THttpClient() {
    // Abort completes the request before it returns, so the handler goes first: it must not be
    // called on a client being destroyed.
    OnRequestDone = nullptr;
    Abort();
}

// False, with nothing changed, for a port that is not one: a number taken modulo 65536 would send
// the request to some other port of the proxy's machine.
bool THttpClient::ApplyProxy() {
    if (Proxy.trimmed().isEmpty()) {
        manager_.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return true;
    }
    const QString text = ProxyPort.trimmed();
    int port = 80;
    if (!text.isEmpty()) {
        // toInt alone would take "+80", so each character must be a digit. A number too long for
        // an int leaves parsed false; "0" and "65536" fail the range test.
        const bool digits =
            std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
        bool parsed = false;
        port = text.toInt(&parsed);
        if (!digits || !parsed || port < 1 || port > 65535) return false;
    }
    manager_.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, Proxy.trimmed(), static_cast<quint16>(port)));
    return true;
}

void THttpClient::GetASync() {
    if (reply_) {
        // One request at a time: the window never asks for two.
        Complete(kHttpErrBusy);
        return;
    }
    // Cleared only past the busy test, so a refused second call leaves the running request's state
    // alone. Finished would take a leftover pendingError_ for this request's own.
    statusCode_ = 0;
    lastResponse_.clear();
    address_ = URL;
    redirectTarget_.clear();
    etag_.clear();
    lastModified_.clear();
    pendingError_ = 0;
    if (!ApplyProxy()) {
        // The handler runs before GetASync returns here, as it does for kHttpErrBusy.
        Complete(kHttpErrProxyPort);
        return;
    }

    QNetworkRequest request{QUrl(URL)};
    request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(kUserAgent));
    request.setRawHeader("Accept", kAccept);
    request.setMaximumRedirectsAllowed(10);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (IsUsableValidator(IfNoneMatch)) request.setRawHeader("If-None-Match", IfNoneMatch);
    if (IsUsableValidator(IfModifiedSince))
        request.setRawHeader("If-Modified-Since", IfModifiedSince);
    // reply_ starts out with a null deleter, so pointer and deleter are assigned together; reset
    // with a pointer would keep the null one.
    reply_ = std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)>(manager_.get(request),
                                                                      &DeleteLater);
    QNetworkReply* reply = reply_.get();
    // Qt must not buffer more of a body than we take at a time.
    reply->setReadBufferSize(kReadChunk);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        connectTimer_.stop();
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        // Refuses a body whose announced length is already too large; one with no length is caught
        // by the count in ReadSome.
        if (length.isValid() && length.toLongLong() > MaxBodySize) Fail(kHttpErrTooLarge);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this] { ReadSome(); });
    // Progress restarts the stall timer but not the total one, so with the defaults a server that
    // sends a few bytes every ten seconds is still cut off after 30.
    connect(reply, &QNetworkReply::downloadProgress, this, [this] {
        connectTimer_.stop();
        stallTimer_.start(StallTimeoutMs);
    });
    connect(reply, &QNetworkReply::finished, this, [this] { Finished(); });
    connectTimer_.start(ConnectTimeoutMs);
    totalTimer_.start(TotalTimeoutMs);
    stallTimer_.start(StallTimeoutMs);
}

void THttpClient::ReadSome() {
    if (!reply_) return;
    connectTimer_.stop();
    stallTimer_.start(StallTimeoutMs);
    while (reply_ && reply_->bytesAvailable() > 0) {
        const QByteArray chunk = reply_->read(kReadChunk);
        if (chunk.isEmpty()) break;
        // What the stream held before the request counts too, so the caller has to hand in an
        // empty one to get the full limit. With the default 4194304, 4128768 bytes held plus a
        // chunk of 65536 just fit; one byte more fails before the chunk is written.
        const std::int64_t held =
            RcvdStream != nullptr ? static_cast<std::int64_t>(RcvdStream->Size()) : 0;
        if (held + chunk.size() > MaxBodySize) {
            Fail(kHttpErrTooLarge);
            return;
        }
        if (RcvdStream != nullptr)
            RcvdStream->Write(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    }
}

void THttpClient::Fail(int error) {
    // A timer can fire with no request left: the ReadSome at the end of Finished starts the stall
    // timer again. This test makes such a timeout do nothing.
    if (!reply_) return;
    // Has to be set first, because Finished reads it during abort().
    pendingError_ = error;
    reply_->abort();  // finishes at once
}

void THttpClient::Abort() {
    Fail(kHttpErrAborted);
}

void THttpClient::Finished() {
    if (!reply_) return;
    connectTimer_.stop();
    totalTimer_.stop();
    stallTimer_.stop();
    // The client's own code wins over Qt's, which would call a timeout just a cancelled operation.
    int error = pendingError_;
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        statusCode_ = status.toInt();
        lastResponse_ =
            QStringLiteral("HTTP/1.1 %1 %2")
                .arg(statusCode_)
                .arg(reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    }
    address_ = reply_->url().toString();
    if (const QByteArray etag = reply_->rawHeader("ETag"); IsUsableValidator(etag)) etag_ = etag;
    if (const QByteArray stamp = reply_->rawHeader("Last-Modified"); IsUsableValidator(stamp))
        lastModified_ = stamp;
    if (error == 0) {
        // A 404 sets failure as well, yet completes with 0 after its body is read. With no status
        // at all, SocketErrorOf turns failure into the number reported.
        const QNetworkReply::NetworkError failure = reply_->error();
        // An HTTP status the window judges itself; only a failed exchange is an error here.
        if (status.isValid() && statusCode_ == kHttpNotModified) {
            // No body and no redirection: the window judges whether it asked for this.
        } else if (status.isValid() && statusCode_ >= 300 && statusCode_ < 400) {
            // A redirection is the last answer only when it could not be followed: its empty body
            // is no list and no riff. Where following it failed to connect, that failure counts.
            QUrl target = reply_->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            // Qt leaves the attribute empty for a scheme it will not follow.
            if (target.isEmpty()) target = QUrl::fromEncoded(reply_->rawHeader("Location"));
            if (!target.isEmpty()) redirectTarget_ = reply_->url().resolved(target).toString();
            const int socketError = SocketErrorOf(failure);
            // A loop or a refused scheme maps to kHttpErrProtocol, and no failure to 0; neither is
            // a socket error, so both end as kHttpErrRedirect. A 302 whose target refused the
            // connection gives 10061, and Address() then names the target if it is known.
            error = failure != QNetworkReply::NoError && IsSocketError(socketError)
                        ? socketError
                        : kHttpErrRedirect;
            if (error != kHttpErrRedirect && !redirectTarget_.isEmpty()) address_ = redirectTarget_;
        } else if (failure != QNetworkReply::NoError && !status.isValid())
            error = SocketErrorOf(failure);
        else if (failure == QNetworkReply::RemoteHostClosedError)
            error = kWsaConnReset;  // the body was cut short
        else
            ReadSome();
        // That last ReadSome may have found the body too large. The reply has already finished, so
        // aborting it raises no second finished signal and the code waits in pendingError_.
        if (error == 0 && pendingError_ != 0) error = pendingError_;
    }
    // Dropped first, so Busy() is false and the handler can start the next request from inside the
    // call.
    reply_.reset();
    Complete(error);
}

void THttpClient::Complete(int error) {
    if (OnRequestDone) OnRequestDone(httpGET, error);
}

}  // namespace kelvoro
