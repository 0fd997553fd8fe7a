#include "online/server_address.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrl>

#include "base/user_dirs.h"
#include "controls/tr.h"

namespace kelvoro {

namespace {

constexpr int kMaxAddressLength = 2048;

// A port typed after the host: QUrl takes "host:99999" for a host without a port, so the number
// is read here to say what is wrong with it.
QString PortProblem(const QString& authority) {
    // Skips a bracketed IPv6 host or a run without colons, then captures all that follows the
    // first colon: "[::1]:80" gives "80", while an unbracketed "fe80::1" gives ":1" and is
    // reported as a bad port.
    static const QRegularExpression port(QStringLiteral(R"(^(?:\[[^\]]*\]|[^:\[\]]*):(.*)$)"));
    const QRegularExpressionMatch match = port.match(authority);
    if (!match.hasMatch()) return {};
    const QString text = match.captured(1);
    bool number = !text.isEmpty() && text.size() <= 5;
    // QChar::isDigit accepts digits of other scripts too, hence the limit to ASCII. At most five
    // digits keep toInt from overflowing; 99999 gets through here and fails the range below, and
    // the empty text of "host:" counts as 0.
    for (QChar c : text) number = number && c.isDigit() && c.unicode() < 128;
    const int value = number ? text.toInt() : 0;
    if (value >= 1 && value <= 65535) return {};
    return Tr(N_("The port \"%1\" is not a number from 1 to 65535.")).arg(text);
}

}  // namespace

TServerAddress CheckServerAddress(const QString& typed) {
    QString text = typed.trimmed();
    if (text.isEmpty())
        return {{},
                Tr(N_("Type the riff server's address, for example "
                      "http://192.168.1.20:8642/kelvoro/"))};
    if (text.size() > kMaxAddressLength)
        return {{}, Tr(N_("The address is too long to be a riff server's."))};
    for (QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return {{}, Tr(N_("A riff server's address has no spaces or control characters."))};
    }
    // "host:port" and "host" as a teacher writes them on the board.
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QRegularExpressionMatch schemeMatch = scheme.match(text);
    if (!schemeMatch.hasMatch()) {
        // "gopher:..." names a scheme; "school.lan:abc" a host with a bad port.
        static const QRegularExpression otherScheme(
            QStringLiteral("^([A-Za-z][A-Za-z0-9+-]*):(?!\\d)"));
        // A digit after the colon means a port, so "localhost:8642" goes on as a host. The
        // expression allows no dot before the colon, which lets "school.lan:abc" through to
        // PortProblem.
        if (const QRegularExpressionMatch m = otherScheme.match(text); m.hasMatch())
            return {{}, Tr(N_("Kelvoro speaks http and https, not \"%1\".")).arg(m.captured(1))};
        text.prepend(QStringLiteral("http://"));
    } else {
        const QString name = schemeMatch.captured(1).toLower();
        if (name != QLatin1String("http") && name != QLatin1String("https"))
            return {{}, Tr(N_("Kelvoro speaks http and https, not \"%1\".")).arg(name)};
    }
    const qsizetype authorityStart = text.indexOf(QStringLiteral("://")) + 3;
    qsizetype authorityEnd = text.size();
    // The authority ends at the nearest of the three marks, so a colon or "@" further on in the
    // path is not taken for part of it.
    for (QChar end : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = text.indexOf(end, authorityStart);
        if (at >= 0 && at < authorityEnd) authorityEnd = at;
    }
    const QString authority = text.mid(authorityStart, authorityEnd - authorityStart);
    if (authority.contains(QLatin1Char('@')))
        return {{},
                Tr(N_("Kelvoro sends no user name or password: take the part up to \"@\" "
                      "out of the address."))};
    if (authority.isEmpty() || authority.startsWith(QLatin1Char(':')))
        return {{},
                Tr(N_("The address names no server: type its name or number, for example "
                      "http://192.168.1.20:8642/kelvoro/"))};
    if (QString problem = PortProblem(authority); !problem.isEmpty()) return {{}, problem};
    if (text.indexOf(QLatin1Char('?'), authorityEnd) >= 0 ||
        text.indexOf(QLatin1Char('#'), authorityEnd) >= 0)
        return {{},
                Tr(N_("A riff server's address has no \"?\" or \"#\": type it up to "
                      "\"kelvoro/\"."))};

    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {{}, Tr(N_("\"%1\" is not the name or number of a server.")).arg(authority)};
    QString path = url.path();
    // An empty path becomes "/" and then "/kelvoro/", and "/kelvoro" only gains its slash. The
    // test below includes the leading slash to match a whole segment: "/mykelvoro/" becomes
    // "/mykelvoro/kelvoro/".
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    // The protocol's requests hang below the segment "kelvoro/".
    if (!path.endsWith(QLatin1String("/kelvoro/"))) path += QLatin1String("kelvoro/");
    QUrl base = url;
    base.setScheme(url.scheme().toLower());
    base.setPath(path);
    return {base.toString(QUrl::FullyEncoded), {}};
}

QString NormalServerAddress(const QString& typed) {
    const TServerAddress address = CheckServerAddress(typed);
    return address.Base.isEmpty() ? typed.trimmed() : address.Base;
}

std::string RiffCachePathFor(const QString& base, const QString& defaultBase) {
    const std::string folder = UserDataHome() + "/Fernwick/Kelvoro/";
    if (NormalServerAddress(base) == NormalServerAddress(defaultBase))
        return folder + "FernRiffs.dat";
    const QByteArray digest =
        QCryptographicHash::hash(NormalServerAddress(base).toUtf8(), QCryptographicHash::Sha256);
    // Eight bytes of the digest give 16 hexadecimal digits, so the name holds no character of the
    // address that a file name could not take.
    return folder + "FernRiffs-" + digest.left(8).toHex().toStdString() + ".dat";
}

}  // namespace kelvoro
