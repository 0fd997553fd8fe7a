#include "server/collection_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/i18n.h"
#include "base/windows1252.h"

namespace kelvoro {

namespace {

std::string SessionNameFor(const void* watcher) {
    // Session names are unique in the process; the watcher's address is, while it lives.
    static std::atomic<unsigned> serial{0};
    return "RiffServer" + std::to_string(++serial) + "@" +
           std::to_string(reinterpret_cast<std::uintptr_t>(watcher));
}

}  // namespace

TRiffCollectionWatcher::TRiffCollectionWatcher(std::string path, std::string author,
                                               std::chrono::milliseconds pollInterval,
                                               TServerNotice notice)
    : path_(std::move(path)),
      author_(std::move(author)),
      pollInterval_(pollInterval),
      notice_(std::move(notice)),
      sessionName_(SessionNameFor(this)) {
    session_ = std::make_unique<TKvrSession>(sessionName_);
    database_ = std::make_unique<TKvrDatabase>(session_.get());
    database_->SetDatabaseName(path_);
    // The server never writes: a collection it may only read is served as well.
    database_->SetReadOnly(true);
}

TRiffCollectionWatcher::~TRiffCollectionWatcher() {
    Stop();
    TMutexLock guard(readLock_);
    database_.reset();
    session_.reset();
}

std::optional<TRiffCollectionWatcher::TFileStamp> TRiffCollectionWatcher::Stamp() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
    TFileStamp s;
    s.Device = st.st_dev;
    s.Inode = st.st_ino;
    s.Size = st.st_size;
    s.MTimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.CTimeNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

std::shared_ptr<const TRiffCatalogue> TRiffCollectionWatcher::Read(const TFileStamp& stamp) {
    // A cursor for each read: the file is opened afresh, so a collection replaced by a packed copy
    // is read where it now lives, and nothing stays open between reads.
    TKvrTable cursor;
    cursor.SetSessionName(sessionName_);
    cursor.SetReadOnly(true);
    OpenRiffTable(cursor, path_);
    // Whole seconds, as HTTP dates have them; rounded down, so that a date is never later than
    // the file.
    const std::int64_t modified =
        stamp.MTimeNs / 1000000000 - (stamp.MTimeNs % 1000000000 < 0 ? 1 : 0);
    const std::shared_ptr<const TRiffCatalogue> previous = Current();
    auto catalogue = std::make_shared<const TRiffCatalogue>(
        BuildRiffCatalogue(cursor, author_, modified, previous.get()));
    cursor.Close();
    return catalogue;
}

void TRiffCollectionWatcher::Publish(std::shared_ptr<const TRiffCatalogue> catalogue) {
    TWriterLock guard(currentLock_);
    // The old catalogue goes when its last response is sent, outside this lock.
    current_.swap(catalogue);
}

// Each riff left out is named once, when it first is: a riff mended and broken again is named
// again.
void TRiffCollectionWatcher::ReportLeftOut(const TRiffCatalogue& catalogue) {
    for (const TLeftOutRiff& riff : catalogue.LeftOut) {
        if (!notice_ || std::find(reportedLeftOut_.begin(), reportedLeftOut_.end(), riff) !=
                            reportedLeftOut_.end())
            continue;
        const std::string name = Windows1252ToUtf8(riff.Name, '?');
        if (riff.Unreadable.empty())
            notice_(FormatText(_("%s: riff %d \"%s\" is not served: Kelvoro cannot play its MIDI "
                                 "data"),
                               path_.c_str(), riff.ID, name.c_str()));
        else
            notice_(FormatText(_("%s: riff %d \"%s\" is not served: its data cannot be read (%s)"),
                               path_.c_str(), riff.ID, name.c_str(), riff.Unreadable.c_str()));
    }
    reportedLeftOut_ = catalogue.LeftOut;
}

void TRiffCollectionWatcher::Load() {
    TMutexLock guard(readLock_);
    readStamp_ = Stamp();
    if (!readStamp_) {
        const std::string reason = std::strerror(errno);
        throw ERiffServer(
            FormatText(_("Cannot open the collection %s: %s"), path_.c_str(), reason.c_str()));
    }
    try {
        auto catalogue = Read(*readStamp_);
        Publish(catalogue);
        ReportLeftOut(*catalogue);
    } catch (const std::exception& e) {
        throw ERiffServer(
            FormatText(_("Cannot open the collection %s: %s"), path_.c_str(), e.what()),
            CauseOf(e));
    }
}

void TRiffCollectionWatcher::Start() {
    Load();
    TMutexLock guard(stopLock_);
    stopping_ = false;
    if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
}

void TRiffCollectionWatcher::Stop() {
    {
        TMutexLock guard(stopLock_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool TRiffCollectionWatcher::CheckNow() {
    TMutexLock guard(readLock_);
    const std::optional<TFileStamp> stamp = Stamp();
    // While reads fail, the next look tries once more; after a failure that lasted, only a change
    // of the file is worth another try.
    if (failedReads_ == 0 && stamp == readStamp_) return false;
    if (failedReads_ >= 2 && stamp == failedStamp_) return false;
    std::string reason;
    if (stamp) {
        try {
            auto catalogue = Read(*stamp);
            Publish(catalogue);
            readStamp_ = stamp;
            if (notice_) {
                const auto count = static_cast<unsigned long>(catalogue->Count());
                notice_(FormatText(failedReads_ > 1
                                       ? dngettext(kTextDomain, "%s: readable again, %d riff",
                                                   "%s: readable again, %d riffs", count)
                                       : dngettext(kTextDomain, "%s: read again, %d riff",
                                                   "%s: read again, %d riffs", count),
                                   path_.c_str(), catalogue->Count()));
            }
            failedReads_ = 0;
            // A read that met a writer may find a blob half written: the file has moved on then,
            // and the next look reads it again and tells.
            if (Stamp() == stamp) ReportLeftOut(*catalogue);
            return true;
        } catch (const std::exception& e) {
            reason = MessageWithCause(e);
        }
    } else {
        reason = std::strerror(errno);
    }
    // A read that meets a writer half-way fails once and succeeds at the next look; only a
    // failure that lasts is worth a line, and one line is enough.
    failedStamp_ = stamp;
    if (++failedReads_ == 2 && notice_) {
        const int count = Current()->Count();
        notice_(FormatText(dngettext(kTextDomain,
                                     "%s: cannot read the collection (%s); still serving the %d "
                                     "riff read before",
                                     "%s: cannot read the collection (%s); still serving the %d "
                                     "riffs read before",
                                     static_cast<unsigned long>(count)),
                           path_.c_str(), reason.c_str(), count));
    }
    return false;
}

void TRiffCollectionWatcher::Watch() {
    TMutexLock lock(stopLock_);
    while (!lock.WaitFor(stopSignal_, pollInterval_, stopping_)) {
        lock.Unlock();
        CheckNow();
        lock.Lock();
    }
}

}  // namespace kelvoro
