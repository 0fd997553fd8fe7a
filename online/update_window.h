#pragma once
// TfmUpdate: the download window. It lists the riffs of the riff server (those seen before come
// from a cache file, unchecked; those new since the last visit come from the server, checked) and
// downloads the checked ones, one request at a time, into the open collection through the cursor
// the main window hands over.
//
// The server is the one typed or chosen in the address field (the "RiffServer" setting's first,
// then those used before, and those found on the local network beside it). Each server has its
// own list cache and newest number, and the list shown last is revalidated (If-None-Match,
// If-Modified-Since) rather than downloaded again.
//
// The server is untrusted input: every request has deadlines and size bounds, a riff is stored only
// when it decodes within bounds and the song model plays its sax track, and list lines that cannot
// be read are skipped and counted. Not thread-safe: the window thread only.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/memory_stream.h"
#include "online/http_client.h"
#include "online/riff_server_browser.h"
#include "store/kvr_table.h"

namespace kelvoro {

// One riff of the server's list.
struct TRemoteRiff {
    std::int32_t ID = 0;
    std::string Name;
    std::string Author;
    std::uint8_t LowNote = 0;
    std::uint8_t HighNote = 0;
    std::uint8_t Track = 0;
    std::uint8_t Channel = 0;
    bool Known = false;
};

// The first column of line, without the spaces and control characters at its ends, taken off the
// line with its TAB; "0" and the line unchanged when the line holds no TAB.
std::string NextColumn(std::string& line);
// A list line read as the protocol says; false when a number column is not an integer.
bool ParseRiffLine(const std::string& line, bool known, TRemoteRiff& riff);
// The lines of a list text: ended by CR LF, LF or CR, up to a zero byte; empty lines dropped.
std::vector<std::string> SplitRiffLines(const std::uint8_t* data, std::size_t size);

// Where the riff list cache lives: $XDG_DATA_HOME/Fernwick/Kelvoro/FernRiffs.dat.
std::string RiffCachePath();
// The riff server's base address: the "RiffServer" setting, ending in "/".
QString RiffServerBase();
// The servers used before, most recent first, as the window remembers them (the "RiffServers"
// setting), and the one used last ("LastRiffServer"; empty when none was chosen in the window).
QStringList RecentRiffServers();
QString LastRiffServer();
inline constexpr const char* kDefaultRiffServer = "http://127.0.0.1:8642/kelvoro/";

class TfmUpdate : public QDialog {
  public:
    static constexpr std::int64_t kMaxListSize = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxListLines = 100000;
    static constexpr std::int64_t kMaxRiffResponse = 1024 * 1024;
    // A riff decoded larger than Add would take is refused (the store's own cap is far larger).
    static constexpr std::size_t kMaxRiffSize = 4 * 1024 * 1024;
    static constexpr int kMaxRecentServers = 8;
    // A found server's text as the list shows it at most (the network is untrusted).
    static constexpr int kMaxFoundText = 80;

    enum TRequestKind { rkNone, rkList, rkRiff };

    // images: the main window's pictures (the B/T/A/S columns show picture 18); showMessage: how
    // errors are shown, a message box when empty. Both serve the cache read at creation too.
    explicit TfmUpdate(QWidget* owner = nullptr, std::function<QIcon(int index)> images = {},
                       std::function<void(const QString& text)> showMessage = {});
    ~TfmUpdate() override;

    // Set by the main window before the window is shown.
    TKvrTable* RiffTable = nullptr;
    std::function<QIcon(int index)> Images;
    std::function<void(const QString& text)> ShowMessage;

    void GetNewRiffs();
    void ApplyProxy();
    void ParseRiffList(bool fromCache);
    void DownloadNext();
    void StoreDownloadedRiff();
    void HttpCli1RequestDone(THttpRequest request, int error);
    void actSelectAllExecute();
    void chkProxyClick();
    void FormCloseQuery();
    // Checks the address field; a server other than the one shown replaces the list with its own,
    // and its list is asked for. A message says what is wrong with an address that does not check.
    void btnConnectClick();
    // Servers found on the local network (see TRiffServerBrowser), listed beside the address;
    // key tells them apart (the base address when empty). The text is the network's: cleaned and
    // cut here too.
    void AddFoundServer(const QString& text, const QString& base, const QString& key = {});
    void RemoveFoundServer(const QString& key);
    // Why no servers are found (no Avahi daemon): said once, beside the address.
    void SetDiscoveryUnavailable(const QString& message);

    // The base address of the server whose list is shown.
    const QString& ServerBase() const { return base_; }
    QStringList FoundServers() const;

    std::int32_t LastRiff() const { return lastRiff_; }
    TRequestKind RequestKind() const { return requestKind_; }
    bool Busy() const { return HttpCli1.Busy(); }
    const std::vector<std::string>& CacheLines() const { return cacheLines_; }
    const TRemoteRiff& Riff(const QTreeWidgetItem* item) const;
    QTreeWidgetItem* Entry(int index) const { return vtMidiRiffs.topLevelItem(index); }
    int EntryCount() const { return vtMidiRiffs.topLevelItemCount(); }
    QString StatusText() const { return stbUpdate.currentMessage(); }

    QLabel lblServer{this};
    QComboBox cbxServer{this};
    QPushButton btnConnect{this};
    QLabel lblFound{this};
    QComboBox cbxFound{this};
    QCheckBox chkProxy{this};
    QLabel lblAddress{this};
    QLineEdit edtProxy{this};
    QLabel lblPort{this};
    QLineEdit edtProxyPort{this};
    QPushButton btnDownload{this};
    QPushButton btnSelectAll{this};
    QPushButton btnClose{this};
    QTreeWidget vtMidiRiffs{this};
    QStatusBar stbUpdate{this};
    THttpClient HttpCli1;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

  private:
    void FormCreate();
    void FormDestroy();
    void BuildLayout();
    void vtMidiRiffsChange();
    QTreeWidgetItem* AddEntry(const TRemoteRiff& riff);
    void SetStatus(const QString& text);
    void BeginRequest(TRequestKind kind, const QString& url, std::int64_t maxBody);
    void EndWaitCursor();
    void RiffUnavailable(QTreeWidgetItem* item);
    QTreeWidgetItem* RequestedEntry() const;
    // The message for a failed request: "Error N", then what it means.
    QString ErrorText(int error) const;
    void SaveCache() const;
    // The list, cache, newest number and list validators of the server at base_.
    void LoadServerState();
    void SaveServerState();
    void SwitchServer(const QString& base);
    void FillServerChoices();
    void RememberServer();
    std::string CachePath() const;
    void FoundServerChosen(int index);
    void BrowseNearby();
    void ShowFoundCount();

    std::unique_ptr<TMemoryStream> response_;
    // Browses from the first showing on: a window that is never shown asks the network nothing.
    std::unique_ptr<TRiffServerBrowser> nearby_;
    TRequestKind requestKind_ = rkNone;
    const QTreeWidgetItem* requestedEntry_ = nullptr;  // compared only: it may have left the list
    std::int32_t lastRiff_ = 0;
    std::vector<std::string> cacheLines_;
    QString base_;
    bool chosen_ = false;  // base_ was typed or picked in this window
    QString discoveryProblem_;
    // The list answer to revalidate: its address and validators.
    QString listUrl_;
    QByteArray listETag_;
    QByteArray listLastModified_;
    bool conditional_ = false;  // the request under way carries validators
    bool waitCursor_ = false;
    bool shown_ = false;
    bool closed_ = false;
};

}  // namespace kelvoro
