#pragma once
// Keeps the riff catalogue of one collection file up to date while the file changes under it (a
// teacher adds riffs with Kelvoro while the server runs). A thread looks at the file's identity,
// size and times every poll interval and, when they moved, reads the collection afresh and swaps
// in the new catalogue; readers always get a complete catalogue without waiting.
//
// Thread-safe: Current() from any thread. The store is reached from one thread at a time only
// (rebuilds run under one mutex), through a session of its own, so cursors elsewhere in the
// process are never touched.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"
#include "server/riff_catalogue.h"

namespace kelvoro {

// The riff server could not start: the message says why, for the person who started it.
class ERiffServer : public Exception {
  public:
    using Exception::Exception;
};

// One line of the server's own reports (collection re-read, unreadable, riffs left out).
using TServerNotice = std::function<void(const std::string& line)>;

class TRiffCollectionWatcher {
  public:
    TRiffCollectionWatcher(std::string path, std::string author,
                           std::chrono::milliseconds pollInterval, TServerNotice notice);
    ~TRiffCollectionWatcher();
    TRiffCollectionWatcher(const TRiffCollectionWatcher&) = delete;
    TRiffCollectionWatcher& operator=(const TRiffCollectionWatcher&) = delete;

    // Reads the collection, then starts watching it. A collection that cannot be read raises
    // ERiffServer.
    void Start();
    // Reads the collection once, as Start does, without watching it.
    void Load();
    void Stop();

    std::shared_ptr<const TRiffCatalogue> Current() const {
        TReaderLock guard(currentLock_);
        return current_;
    }

    // Looks at the file now and reads it again when it changed since the last good read, or
    // when that read failed. True when a new catalogue is in place.
    bool CheckNow();

  private:
    struct TFileStamp {
        std::uint64_t Device = 0;
        std::uint64_t Inode = 0;
        std::int64_t Size = 0;
        std::int64_t MTimeNs = 0;
        std::int64_t CTimeNs = 0;
        bool operator==(const TFileStamp&) const = default;
    };
    std::optional<TFileStamp> Stamp() const;
    // Reads the whole collection, as it was when stamp was taken, into a new catalogue dated
    // against the current one; the store's error passes through.
    std::shared_ptr<const TRiffCatalogue> Read(const TFileStamp& stamp) REQUIRES(readLock_);
    void Publish(std::shared_ptr<const TRiffCatalogue> catalogue);
    void ReportLeftOut(const TRiffCatalogue& catalogue) REQUIRES(readLock_);
    void Watch();

    const std::string path_;
    const std::string author_;
    const std::chrono::milliseconds pollInterval_;
    TServerNotice notice_;
    std::string sessionName_;

    TMutex readLock_;  // one reader of the store at a time
    std::unique_ptr<TKvrSession> session_ GUARDED_BY(readLock_);
    std::unique_ptr<TKvrDatabase> database_ GUARDED_BY(readLock_);
    // Of the file the current catalogue was read from, and of the file at the last failed read.
    std::optional<TFileStamp> readStamp_ GUARDED_BY(readLock_);
    std::optional<TFileStamp> failedStamp_ GUARDED_BY(readLock_);
    int failedReads_ GUARDED_BY(readLock_) = 0;
    std::vector<TLeftOutRiff> reportedLeftOut_ GUARDED_BY(readLock_);  // by the last read

    // Held only to copy or swap the pointer: a reader never waits for a read of the store, nor
    // for another reader.
    mutable TSharedMutex currentLock_;
    std::shared_ptr<const TRiffCatalogue> current_ GUARDED_BY(currentLock_);

    TMutex stopLock_;
    std::condition_variable stopSignal_;
    bool stopping_ GUARDED_BY(stopLock_) = false;
    std::thread thread_;
};

}  // namespace kelvoro
