#pragma once
// The riff server's address as a person types it, checked and made into the protocol's base
// address, and where the download window keeps what it knows of each server.
//
// A teacher tells a class "192.168.1.20:8642" or "https://riffs.example.org/kelvoro/": both must
// work as typed. The base address is http or https, a host, an optional port and a path ending in
// the segment "kelvoro/" (added when the path stops short of it). Nothing is sent for an address
// that does not check: the text says what is wrong with it.

#include <QString>

#include <string>

namespace kelvoro {

struct TServerAddress {
    QString Base;     // the base address; empty when the text does not check
    QString Problem;  // what is wrong with the text, translated; empty when it checks
};

TServerAddress CheckServerAddress(const QString& typed);

// The same address in the form the window compares and remembers: what CheckServerAddress makes
// of it, or the text trimmed when it does not check.
QString NormalServerAddress(const QString& typed);

// The list cache of the server at base. The default server's (the "RiffServer" setting) is
// FernRiffs.dat, as it always was; every other server has a file of its own, named after a digest
// of its address, so that riff numbers of one server are never asked of another.
std::string RiffCachePathFor(const QString& base, const QString& defaultBase);

}  // namespace kelvoro
