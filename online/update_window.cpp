/*
 * Lists the riffs a server offers and downloads the checked ones into the riff collection, over
 * one HTTP client that serves one request at a time. Showing the window or connecting asks for the
 * riffs above the highest number known; the answer comes back through HttpCli1RequestDone, which
 * adds rows or stores a riff and then asks for the next checked one. base_ names the current
 * server and decides which cache, validators and newest number are loaded and saved, so the state
 * is saved before base_ changes. response_ is the one buffer that cache files and answers pass
 * through, and each step empties or replaces it before the next request.
 */
#include "online/update_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QSaveFile>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "base/i18n.h"
#include "base/settings_store.h"
#include "base/user_dirs.h"
#include "controls/text_codec.h"
#include "controls/tr.h"
#include "online/server_address.h"
#include "riffs/riff_collection.h"
#include "riffs/sax_profiles.h"
#include "store/blob_form.h"

namespace kelvoro {

namespace {

constexpr const char* kKelvoroKey = "Software\\Fernwick\\Kelvoro";
constexpr int kFitsPicture = 18;
// Columns 0 and 1 hold name and author; columns 2 to 5 each stand for one sax profile.
constexpr int kFirstSaxColumn = 2;

bool IsBlank(char c) {
    // The cast matters where char is signed: an accented Windows-1252 byte such as 0xE9 would be
    // negative, count as blank and be trimmed off a name.
    return static_cast<unsigned char>(c) <= ' ';
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// A decimal integer with an optional sign, as a whole; false for anything else.
bool ToInteger(const std::string& text, std::int32_t& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars reads a minus sign but refuses a plus, so the plus is stepped over here. A
    // lone "+" is then empty and fails.
    if (begin != end && *begin == '+') ++begin;
    if (begin == end) return false;
    const auto [at, error] = std::from_chars(begin, end, value);
    // Both tests are needed: a number too big for 32 bits sets the error, while "12x" reads as 12
    // without one and is caught by the end position.
    return error == std::errc() && at == end;
}

// Text that holds bytes above 127 and reads as UTF-8 as a whole; a Windows-1252 text with accents
// almost never does.
bool IsUtf8Text(const std::string& text) {
    // Plain ASCII reads the same in both encodings, so it needs no conversion and counts as not
    // UTF-8 here.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return false;
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded =
        decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    return !decoder.hasError();
}

// Each entry of cbxFound carries two values: its base address under Qt::UserRole, the default
// role, and under this role the key by which a later change or removal finds it again.
constexpr int kFoundKeyRole = Qt::UserRole + 1;

bool IsDefaultServer(const std::string& cachePath) {
    // Comparing paths is enough, because RiffCachePathFor builds this same path for the default
    // server and a name with a digest for the others.
    return cachePath == RiffCachePath();
}

QStringList SplitServers(const std::string& text) {
    // A space can separate the addresses because CheckServerAddress lets none through with a space
    // in it.
    return QString::fromStdString(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A list row that carries its riff. Riff() and StoreDownloadedRiff cast rows to this type without
// a check, so a row of any other type must not be added to vtMidiRiffs.
class TRiffItem : public QTreeWidgetItem {
  public:
    explicit TRiffItem(const TRemoteRiff& riff) : Riff(riff) {}
    TRemoteRiff Riff;
};

}  // namespace

// Cuts the first column off the front of line, so that successive calls walk through the columns.
// A column counts only when a tab closes it: "7\tBlues\t" gives "7", then "Blues", then "0" for
// each further call, with line left as it is.
std::string NextColumn(std::string& line) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) return "0";
    std::string value = Trim(line.substr(0, tab));
    line.erase(0, tab + 1);
    return value;
}

// Reads the columns in the order number, name, author, high note, low note, channel, track. On
// false, riff may already be partly filled and is to be thrown away.
bool ParseRiffLine(const std::string& text, bool known, TRemoteRiff& riff) {
    std::string line = text;
    std::int32_t id = 0;
    if (!ToInteger(NextColumn(line), id)) return false;
    riff.ID = id;
    riff.Name = NextColumn(line);
    riff.Author = NextColumn(line);
    // The whole line is judged, not each column: text still holds it, while line has been eaten up
    // by NextColumn. Name and author are thus converted together or not at all.
    if (IsUtf8Text(text)) {
        // Another server's UTF-8: kept as the collection keeps names.
        riff.Name = ToWindows1252(QString::fromStdString(riff.Name));
        riff.Author = ToWindows1252(QString::fromStdString(riff.Author));
    }
    // Read as full integers first, so that a column that is no number refuses the line; only then
    // are they narrowed, which turns 300 into 44.
    std::int32_t numbers[4] = {};
    for (std::int32_t& number : numbers) {
        if (!ToInteger(NextColumn(line), number)) return false;
    }
    // The note and track columns keep the low 8 bits of their numbers.
    riff.HighNote = static_cast<std::uint8_t>(numbers[0] & 0xFF);
    riff.LowNote = static_cast<std::uint8_t>(numbers[1] & 0xFF);
    riff.Channel = static_cast<std::uint8_t>(numbers[2] & 0xFF);
    riff.Track = static_cast<std::uint8_t>(numbers[3] & 0xFF);
    riff.Known = known;
    return true;
}

// Splits on CR and on LF and drops empty lines, so "\r\n" counts as one break. A zero byte ends
// the text, and a last line without a break is kept.
std::vector<std::string> SplitRiffLines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0') break;
        if (c == '\r' || c == '\n') {
            if (!line.empty()) lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is emptied before the next line
            // is gathered in it.
            line.clear();
            continue;
        }
        line.push_back(c);
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string RiffCachePath() {
    return UserDataHome() + "/Fernwick/Kelvoro/FernRiffs.dat";
}

QString RiffServerBase() {
    QString base = QString::fromStdString(
                       RegReadString(rrCurrentUser, kKelvoroKey, "RiffServer", kDefaultRiffServer))
                       .trimmed();
    // A setting that holds only blanks gives way to the built-in address. The closing slash is
    // needed because "list?" and "riff?" are appended directly to the result.
    if (base.isEmpty()) base = QString::fromLatin1(kDefaultRiffServer);
    if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
    return base;
}

QStringList RecentRiffServers() {
    QStringList servers;
    for (const QString& server :
         SplitServers(RegReadString(rrCurrentUser, kKelvoroKey, "RiffServers", ""))) {
        // The setting can be edited outside the program, so each address is checked and normalised
        // again on reading; those that fail or repeat are dropped.
        const TServerAddress address = CheckServerAddress(server);
        if (!address.Base.isEmpty() && !servers.contains(address.Base))
            servers.push_back(address.Base);
    }
    return servers;
}

// Empty when no server was remembered or the remembered text no longer checks; FormCreate then
// starts with RiffServerBase().
QString LastRiffServer() {
    return CheckServerAddress(QString::fromStdString(
                                  RegReadString(rrCurrentUser, kKelvoroKey, "LastRiffServer", "")))
        .Base;
}

TfmUpdate::TfmUpdate(QWidget* owner, std::function<QIcon(int index)> images,
                     std::function<void(const QString& text)> showMessage)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      Images(std::move(images)),
      ShowMessage(std::move(showMessage)) {
    if (!ShowMessage) {
        ShowMessage = [this](const QString& text) {
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Kelvoro"), text, QMessageBox::Ok,
                            this);
            box.exec();
        };
    }
    HttpCli1.OnRequestDone = [this](THttpRequest request, int error) {
        HttpCli1RequestDone(request, error);
    };
    // Comes last, because reading the cache in there can already report skipped lines through
    // ShowMessage.
    FormCreate();
}

TfmUpdate::~TfmUpdate() {
    // The request is ended before the state is saved, so that no answer can reach a window being
    // taken down. Closing the window only ends the request; the settings are written here.
    FormCloseQuery();
    FormDestroy();
}

// The controls are members of the window, and the layout makes them its children as well. Members
// are destroyed before the QWidget base would delete its children, and each then leaves its
// parent, so none is deleted twice.
void TfmUpdate::BuildLayout() {
    setWindowTitle(Tr(N_("Online riffs")));
    resize(420, 430);

    lblServer.setText(Tr(N_("Server:")));
    cbxServer.setEditable(true);
    cbxServer.setInsertPolicy(QComboBox::NoInsert);
    cbxServer.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    cbxServer.setMinimumContentsLength(16);
    cbxServer.lineEdit()->setPlaceholderText(QStringLiteral("http://192.168.1.20:8642/kelvoro/"));
    cbxServer.setToolTip(Tr(N_("The riff server's address, as your teacher gave it")));
    lblServer.setBuddy(&cbxServer);
    btnConnect.setText(Tr(N_("Connect")));
    btnConnect.setToolTip(Tr(N_("Show the riffs of this server")));
    // A push button in a QDialog is auto-default, so Enter in a text field would press one. Here
    // Enter in the server field is connected to btnConnectClick instead.
    btnConnect.setAutoDefault(false);
    lblFound.setText(Tr(N_("Nearby:")));
    cbxFound.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    cbxFound.setMinimumContentsLength(16);
    cbxFound.setPlaceholderText(Tr(N_("Riff servers on this network")));
    cbxFound.setEnabled(false);
    lblFound.setBuddy(&cbxFound);

    chkProxy.setText(Tr(N_("Use a proxy")));
    lblAddress.setText(Tr(N_("Address:")));
    edtProxy.setFixedWidth(97);
    edtProxy.setEnabled(false);
    lblPort.setText(Tr(N_("Port:")));
    edtProxyPort.setFixedWidth(41);
    edtProxyPort.setEnabled(false);
    btnDownload.setText(Tr(N_("Download")));
    btnDownload.setToolTip(Tr(N_("Get Selected Riffs")));
    btnDownload.setFixedWidth(105);
    btnDownload.setEnabled(false);
    btnSelectAll.setText(Tr(N_("Check O/N")));
    btnSelectAll.setToolTip(Tr(N_("Check / uncheck selection")));
    btnSelectAll.setFixedWidth(105);
    btnSelectAll.setEnabled(false);
    btnClose.setText(Tr(N_("Close")));
    btnClose.setToolTip(Tr(N_("Close")));
    btnClose.setFixedWidth(89);
    for (QPushButton* button : {&btnDownload, &btnSelectAll, &btnClose}) {
        button->setFlat(true);
        button->setAutoDefault(false);
    }

    vtMidiRiffs.setColumnCount(6);
    vtMidiRiffs.setHeaderLabels({Tr(N_("Midi Riffs Name")), Tr(N_("Author")), QStringLiteral("B"),
                                 QStringLiteral("T"), QStringLiteral("A"), QStringLiteral("S")});
    vtMidiRiffs.setRootIsDecorated(false);
    vtMidiRiffs.setUniformRowHeights(true);
    vtMidiRiffs.setSelectionMode(QAbstractItemView::ExtendedSelection);
    vtMidiRiffs.setSelectionBehavior(QAbstractItemView::SelectRows);
    vtMidiRiffs.setIconSize(QSize(14, 14));
    QHeaderView* header = vtMidiRiffs.header();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(19);
    vtMidiRiffs.setColumnWidth(0, 119);
    vtMidiRiffs.setColumnWidth(1, 120);
    for (int column = kFirstSaxColumn; column < 6; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        vtMidiRiffs.setColumnWidth(column, 19);
        vtMidiRiffs.headerItem()->setTextAlignment(column, Qt::AlignCenter);
    }
    header->setSectionResizeMode(0, QHeaderView::Stretch);

    auto serverRow = std::make_unique<QHBoxLayout>();
    serverRow->setSpacing(4);
    serverRow->addWidget(&lblServer);
    serverRow->addWidget(&cbxServer, 1);
    serverRow->addWidget(&btnConnect);
    auto foundRow = std::make_unique<QHBoxLayout>();
    foundRow->setSpacing(4);
    foundRow->addWidget(&lblFound);
    foundRow->addWidget(&cbxFound, 1);
    // The address labels share one width, so that both fields start in line.
    const int labelWidth = std::max(lblServer.sizeHint().width(), lblFound.sizeHint().width());
    lblServer.setMinimumWidth(labelWidth);
    lblFound.setMinimumWidth(labelWidth);
    auto proxyRow = std::make_unique<QHBoxLayout>();
    proxyRow->setSpacing(4);
    proxyRow->addWidget(&chkProxy);
    proxyRow->addStretch(1);
    proxyRow->addWidget(&lblAddress);
    proxyRow->addWidget(&edtProxy);
    proxyRow->addWidget(&lblPort);
    proxyRow->addWidget(&edtProxyPort);
    auto buttonRow = std::make_unique<QHBoxLayout>();
    buttonRow->setSpacing(7);
    buttonRow->addWidget(&btnDownload);
    buttonRow->addWidget(&btnSelectAll);
    buttonRow->addStretch(1);
    buttonRow->addWidget(&btnClose);  // kept at the right edge
    auto column = std::make_unique<QVBoxLayout>();
    column->setContentsMargins(4, 4, 4, 0);
    column->setSpacing(4);
    // Each row is released at the moment the outer layout takes it over; until then the unique_ptr
    // owns it.
    column->addLayout(serverRow.release());
    column->addLayout(foundRow.release());
    column->addLayout(proxyRow.release());
    column->addLayout(buttonRow.release());
    column->addWidget(&vtMidiRiffs, 1);
    column->addWidget(&stbUpdate);
    setLayout(column.release());  // the window owns its layout

    connect(&btnConnect, &QPushButton::clicked, this, [this] { btnConnectClick(); });
    connect(cbxServer.lineEdit(), &QLineEdit::returnPressed, this, [this] { btnConnectClick(); });
    // activated comes only from a choice by the user, so filling the box or setting its text from
    // code starts no connection.
    connect(&cbxServer, &QComboBox::activated, this, [this] { btnConnectClick(); });
    connect(&cbxFound, &QComboBox::activated, this,
            [this](int index) { FoundServerChosen(index); });
    connect(&chkProxy, &QCheckBox::clicked, this, [this] { chkProxyClick(); });
    connect(&btnDownload, &QPushButton::clicked, this, [this] { DownloadNext(); });
    connect(&btnSelectAll, &QPushButton::clicked, this, [this] { actSelectAllExecute(); });
    connect(&btnClose, &QPushButton::clicked, this, [this] { close(); });
    connect(&vtMidiRiffs, &QTreeWidget::itemSelectionChanged, this,
            [this] { vtMidiRiffsChange(); });
    connect(&vtMidiRiffs, &QTreeWidget::itemDoubleClicked, this, [](QTreeWidgetItem* item) {
        item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    });
}

void TfmUpdate::FormCreate() {
    BuildLayout();
    if (Images) {
        // Flat buttons show their glyph, so that they read as buttons.
        btnDownload.setIcon(Images(19));
        btnSelectAll.setIcon(Images(kFitsPicture));
        btnClose.setIcon(Images(6));
    }
    if (RegReadInteger(rrCurrentUser, kKelvoroKey, "UseProxy", 0) == 1) {
        chkProxy.setChecked(true);
        // setChecked does not emit clicked, so the handler is called by hand to enable the two
        // fields. They are still empty at this point; GetNewRiffs applies the proxy again before
        // its request.
        chkProxyClick();
    }
    edtProxy.setText(
        QString::fromStdString(RegReadString(rrCurrentUser, kKelvoroKey, "Proxy", "")));
    edtProxyPort.setText(
        QString::fromStdString(RegReadString(rrCurrentUser, kKelvoroKey, "ProxyPort", "")));
    // base_ must be set before the two calls below, which show it and load the cache that belongs
    // to it. No request is sent yet; that waits for the first showEvent.
    base_ = LastRiffServer();
    if (base_.isEmpty()) base_ = RiffServerBase();
    FillServerChoices();
    LoadServerState();
}

std::string TfmUpdate::CachePath() const {
    // Follows base_, so whatever is to be saved for a server has to be saved while base_ still
    // names it.
    return RiffCachePathFor(base_, RiffServerBase());
}

void TfmUpdate::LoadServerState() {
    const std::string cache = CachePath();
    // The default server's newest number is a setting; any other's is the newest of its cache.
    lastRiff_ =
        IsDefaultServer(cache) ? RegReadInteger(rrCurrentUser, kKelvoroKey, "LastRiff", 0) : 0;
    // Emptied before the cache is read, because ParseRiffList appends to both the lines and the
    // rows, and leaves out numbers already listed.
    cacheLines_.clear();
    vtMidiRiffs.clear();
    btnDownload.setEnabled(false);
    response_ = std::make_unique<TMemoryStream>();
    try {
        response_->LoadFromFile(cache);
        // Also raises lastRiff_ to the highest number in the cache, which is how a server other
        // than the default gets its starting number.
        ParseRiffList(true);
    } catch (const EFileError&) {
        // No cache yet: every riff of the server is new.
    }
    response_->Clear();
    listUrl_.clear();
    listETag_.clear();
    listLastModified_.clear();
    QFile validators(QString::fromStdString(cache + ".validators"));
    if (validators.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = validators.read(4096).split('\n');
        // The file holds the list's URL, its ETag and its Last-Modified value, one per line. A
        // validator that is not usable stays empty, and with both empty the next list is asked for
        // without conditions.
        if (lines.size() >= 3) {
            listUrl_ = QString::fromUtf8(lines[0]);
            if (IsUsableValidator(lines[1])) listETag_ = lines[1];
            if (IsUsableValidator(lines[2])) listLastModified_ = lines[2];
        }
    }
}

void TfmUpdate::SaveServerState() {
    const std::string cache = CachePath();
    // With no lines to write, an existing cache file is left as it is.
    if (!cacheLines_.empty()) SaveCache();
    if (IsDefaultServer(cache)) RegWriteInteger(rrCurrentUser, kKelvoroKey, "LastRiff", lastRiff_);
    // No URL means that no list was received and none was loaded, so there is nothing to
    // revalidate later.
    if (listUrl_.isEmpty()) return;
    QSaveFile file(QString::fromStdString(cache + ".validators"));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(listUrl_.toUtf8() + '\n' + listETag_ + '\n' + listLastModified_ + '\n');
    file.commit();
}

void TfmUpdate::FillServerChoices() {
    QStringList servers{RiffServerBase()};
    for (const QString& server : RecentRiffServers()) {
        if (!servers.contains(server)) servers.push_back(server);
    }
    cbxServer.clear();
    cbxServer.addItems(servers);
    // Set last, because adding items to an empty combo box makes the first one current and puts it
    // in the field, which would show the default server in place of the current one.
    cbxServer.setEditText(base_);
}

// Called once the server has answered a list request, so an address that never answered is not
// remembered. chosen_ limits this to servers the user connected to, not the one the window opened
// with.
void TfmUpdate::RememberServer() {
    if (!chosen_) return;
    // The current server goes first and the earlier ones follow in their old order. Once
    // kMaxRecentServers is reached, the rest, the oldest choices, drop out.
    QStringList recent{base_};
    for (const QString& server : RecentRiffServers()) {
        if (!recent.contains(server) && recent.size() < kMaxRecentServers) recent.push_back(server);
    }
    RegWriteString(rrCurrentUser, kKelvoroKey, "RiffServers",
                   recent.join(QLatin1Char(' ')).toStdString());
    RegWriteString(rrCurrentUser, kKelvoroKey, "LastRiffServer", base_.toStdString());
    chosen_ = false;
    FillServerChoices();
}

void TfmUpdate::btnConnectClick() {
    const TServerAddress address = CheckServerAddress(cbxServer.currentText());
    if (!address.Base.isEmpty()) {
        chosen_ = true;
        cbxServer.setEditText(address.Base);
        SwitchServer(address.Base);
        return;
    }
    ShowMessage(address.Problem);
}

void TfmUpdate::SwitchServer(const QString& base) {
    // What runs now is for the server being left: ended without a message.
    auto handler = std::move(HttpCli1.OnRequestDone);
    // The handler is set aside while Abort runs and put back for the next request. What it would
    // have reset, the wait cursor and the request kind, is reset by hand below.
    HttpCli1.OnRequestDone = nullptr;
    HttpCli1.Abort();
    HttpCli1.OnRequestDone = std::move(handler);
    EndWaitCursor();
    requestKind_ = rkNone;
    // Connecting to the same server again keeps its rows and only asks for newer riffs. Otherwise
    // the old server is saved first, since CachePath follows base_.
    if (base != base_) {
        SaveServerState();
        base_ = base;
        LoadServerState();
    }
    GetNewRiffs();
}

void TfmUpdate::AddFoundServer(const QString& text, const QString& base, const QString& key) {
    // A found server passes the same check as a typed one; one whose address does not check is
    // left out silently.
    const TServerAddress address = CheckServerAddress(base);
    if (address.Base.isEmpty()) return;
    const QString shown = ShownNetworkText(text.toStdString(), kMaxFoundText);
    // Without a key the address itself tells entries apart. A name already in the box has its text
    // and address updated in place, so a changed riff count adds no second entry.
    const QString name = key.isEmpty() ? address.Base : key;
    int at = cbxFound.findData(name, kFoundKeyRole);
    if (at < 0) {
        cbxFound.addItem(shown);
        at = cbxFound.count() - 1;
        cbxFound.setItemData(at, name, kFoundKeyRole);
    }
    cbxFound.setItemText(at, shown);
    cbxFound.setItemData(at, address.Base);
    cbxFound.setItemData(at, address.Base, Qt::ToolTipRole);
    ShowFoundCount();
}

void TfmUpdate::ShowFoundCount() {
    cbxFound.setEnabled(cbxFound.count() > 0);
    // Adding the first item to an empty box selects it; with index -1 the box shows the
    // placeholder chosen below. Found servers take precedence there over a discovery problem.
    cbxFound.setCurrentIndex(-1);  // a choice, not a setting: nothing stays picked
    if (cbxFound.count() > 0)
        cbxFound.setPlaceholderText(Tr(N_("Choose a riff server found on this network")));
    else if (!discoveryProblem_.isEmpty())
        cbxFound.setPlaceholderText(Tr(N_("No search on this network")));
    else
        cbxFound.setPlaceholderText(Tr(N_("Riff servers on this network")));
}

void TfmUpdate::RemoveFoundServer(const QString& key) {
    const int at = cbxFound.findData(key, kFoundKeyRole);
    // The key can be unknown, for instance when AddFoundServer refused the address; then nothing
    // is removed.
    if (at >= 0) cbxFound.removeItem(at);
    ShowFoundCount();
}

void TfmUpdate::SetDiscoveryUnavailable(const QString& message) {
    discoveryProblem_ = message;
    cbxFound.setToolTip(message);
    lblFound.setToolTip(message);
    ShowFoundCount();
}

QStringList TfmUpdate::FoundServers() const {
    QStringList texts;
    for (int i = 0; i < cbxFound.count(); ++i) texts.push_back(cbxFound.itemText(i));
    return texts;
}

void TfmUpdate::FoundServerChosen(int index) {
    if (index < 0) return;
    cbxServer.setEditText(cbxFound.itemData(index).toString());
    cbxFound.setCurrentIndex(-1);
    // From here a found server takes the same way as a typed one, including the check and being
    // remembered after it answers.
    btnConnectClick();
}

void TfmUpdate::FormDestroy() {
    SaveServerState();
    RegWriteInteger(rrCurrentUser, kKelvoroKey, "UseProxy", chkProxy.isChecked() ? 1 : 0);
    // Both fields are stored even when the proxy is switched off, so they are there again when it
    // is switched on.
    RegWriteString(rrCurrentUser, kKelvoroKey, "Proxy", edtProxy.text().toStdString());
    RegWriteString(rrCurrentUser, kKelvoroKey, "ProxyPort", edtProxyPort.text().toStdString());
}

// Written beside the old file and renamed over it: a crash leaves the old cache or the new one.
void TfmUpdate::SaveCache() const {
    const QString path = QString::fromStdString(CachePath());
    // QSaveFile does not create folders, and on a first run this one may not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    // The lines are written as they were received, not rebuilt from the rows, so each is read back
    // by the same rules. CR LF counts as one break in SplitRiffLines.
    for (const std::string& line : cacheLines_) {
        file.write(line.data(), static_cast<qint64>(line.size()));
        file.write("\r\n", 2);
    }
    file.commit();
}

void TfmUpdate::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Qt sends a show event each time the window appears; browsing and the first list request
    // belong to the first one only.
    if (shown_) return;
    shown_ = true;
    BrowseNearby();
    GetNewRiffs();
}

void TfmUpdate::BrowseNearby() {
    nearby_ = std::make_unique<TRiffServerBrowser>();
    // The key is raw bytes from the network: kept as Latin-1 so that every byte survives.
    auto key = [](const std::string& bytes) { return QString::fromLatin1(bytes); };
    nearby_->OnFound = [this, key](TRiffServerBrowser&, const TFoundRiffServer& server) {
        AddFoundServer(server.Text, server.Url, key(server.Key));
    };
    nearby_->OnRemoved = [this, key](TRiffServerBrowser&, const std::string& found) {
        RemoveFoundServer(key(found));
    };
    nearby_->OnUnavailable = [this](TRiffServerBrowser&, const QString& message) {
        SetDiscoveryUnavailable(message);
    };
    // Started only after all three callbacks are in place, so that no early find is lost.
    nearby_->Start();
}

void TfmUpdate::SetStatus(const QString& text) {
    if (text.isEmpty())
        stbUpdate.clearMessage();
    else
        stbUpdate.showMessage(text);
}

void TfmUpdate::EndWaitCursor() {
    // Qt keeps override cursors on a stack. The flag pairs one restore with one set, so this can
    // be called from every path that ends a request, even twice.
    if (!waitCursor_) return;
    waitCursor_ = false;
    QApplication::restoreOverrideCursor();
}

// Expects response_ to exist and to be empty, which the callers see to, because the answer is
// written into it.
void TfmUpdate::BeginRequest(TRequestKind kind, const QString& url, std::int64_t maxBody) {
    HttpCli1.RcvdStream = response_.get();
    HttpCli1.URL = url;
    HttpCli1.MaxBodySize = maxBody;
    // Only the list shown last is revalidated; a riff is asked for once.
    conditional_ =
        kind == rkList && url == listUrl_ && (!listETag_.isEmpty() || !listLastModified_.isEmpty());
    // The list's URL contains lastRiff_. If "list?40" brought riff 45, the next request is
    // "list?45", differs from listUrl_ and goes out plain; if it brought nothing new, the same URL
    // is asked again with the validators. Both fields are set either way, so none lingers from an
    // earlier request.
    HttpCli1.IfNoneMatch = conditional_ ? listETag_ : QByteArray();
    HttpCli1.IfModifiedSince = conditional_ ? listLastModified_ : QByteArray();
    requestKind_ = kind;
    if (!waitCursor_) {
        waitCursor_ = true;
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    // One request at a time: Download waits for the one under way.
    btnDownload.setEnabled(false);
    // Must come last: the answer arrives in HttpCli1RequestDone, which relies on requestKind_ and
    // conditional_ as set above.
    HttpCli1.GetASync();
}

void TfmUpdate::GetNewRiffs() {
    response_ = std::make_unique<TMemoryStream>();
    ApplyProxy();
    SetStatus(Tr(N_("Connection in progress")));
    BeginRequest(rkList, base_ + QStringLiteral("list?") + QString::number(lastRiff_),
                 kMaxListSize);
}

void TfmUpdate::ApplyProxy() {
    // Cleared first, so that switching the proxy off also drops the one used before.
    HttpCli1.Proxy.clear();
    HttpCli1.ProxyPort.clear();
    if (chkProxy.isChecked()) {
        HttpCli1.Proxy = edtProxy.text();
        HttpCli1.ProxyPort = edtProxyPort.text();
    }
}

void TfmUpdate::chkProxyClick() {
    edtProxy.setEnabled(chkProxy.isChecked());
    edtProxyPort.setEnabled(chkProxy.isChecked());
    ApplyProxy();
}

QTreeWidgetItem* TfmUpdate::AddEntry(const TRemoteRiff& riff) {
    auto item = std::make_unique<TRiffItem>(riff);
    item->setText(0, FromWindows1252(riff.Name));
    item->setText(1, FromWindows1252(riff.Author));
    // The name column is narrow: the whole name and author where the columns cut them.
    item->setToolTip(0, item->text(0));
    item->setToolTip(1, item->text(1));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // Riffs new from the server start checked, so Download fetches them without further clicks.
    // Those from the cache start unchecked; being in the cache means listed before, not
    // necessarily downloaded.
    item->setCheckState(0, riff.Known ? Qt::Unchecked : Qt::Checked);
    QFont bold = item->font(kFirstSaxColumn);
    bold.setBold(true);
    const TNoteRange range{riff.LowNote, riff.HighNote};
    for (int column = kFirstSaxColumn; column < 6; ++column) {
        // B, T, A, S: profiles 3, 2, 1, 0.
        const TSaxProfile& profile = SaxProfiles[static_cast<std::size_t>(5 - column)];
        item->setFont(column, bold);
        item->setTextAlignment(column, Qt::AlignCenter);
        if (FitsSaxProfile(profile, range) && Images) item->setIcon(column, Images(kFitsPicture));
    }
    QTreeWidgetItem* added = item.get();
    vtMidiRiffs.addTopLevelItem(item.release());  // the list owns its items
    return added;
}

const TRemoteRiff& TfmUpdate::Riff(const QTreeWidgetItem* item) const {
    return static_cast<const TRiffItem*>(item)->Riff;
}

void TfmUpdate::ParseRiffList(bool fromCache) {
    if (!response_) return;
    const std::vector<std::string> lines = SplitRiffLines(response_->Data(), response_->Size());
    // Only an answer from the network is limited. The cache gathers the lines of many answers and
    // may rightly be longer.
    if (!fromCache && lines.size() > kMaxListLines) {
        response_->Clear();
        ShowMessage(Tr(N_("Invalid Request")));
        return;
    }
    vtMidiRiffs.setUpdatesEnabled(false);
    QTreeWidgetItem* firstNew = nullptr;
    int skipped = 0;
    std::unordered_set<std::int32_t> listed;
    // New lines are added below the rows already there, so the numbers of those rows count as
    // listed too.
    for (int i = 0; i < EntryCount(); ++i) listed.insert(Riff(Entry(i)).ID);
    for (const std::string& line : lines) {
        TRemoteRiff riff;
        if (!ParseRiffLine(line, fromCache, riff)) {
            ++skipped;
            continue;
        }
        // A number names one riff: a repeated line would offer it, and store it, twice.
        if (!listed.insert(riff.ID).second) continue;
        QTreeWidgetItem* item = AddEntry(riff);
        if (!fromCache && firstNew == nullptr) firstNew = item;
        // The highest number seen goes into the next list request; the order of the lines does not
        // matter.
        if (riff.ID > lastRiff_) lastRiff_ = riff.ID;
        // Lines from the cache are gathered here as well, since SaveCache rewrites the whole file.
        // Skipped and repeated lines are therefore gone from it after the next save.
        cacheLines_.push_back(line);
    }
    vtMidiRiffs.setUpdatesEnabled(true);
    if (firstNew != nullptr) vtMidiRiffs.scrollToItem(firstNew, QAbstractItemView::PositionAtTop);
    btnDownload.setEnabled(EntryCount() > 0);
    if (skipped > 0) {
        ShowMessage(
            Tr(N_("%1 lines of the riff list could not be read and were skipped.")).arg(skipped));
    }
}

// One step of the download chain: asks for the first checked row. A stored riff is unchecked and
// an unavailable one removed before this is called again, so the chain moves on and ends when no
// row is checked.
void TfmUpdate::DownloadNext() {
    if (!response_) response_ = std::make_unique<TMemoryStream>();
    response_->Clear();
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < EntryCount() && next == nullptr; ++i) {
        if (Entry(i)->checkState(0) == Qt::Checked) next = Entry(i);
    }
    if (next == nullptr) {
        requestKind_ = rkNone;
        SetStatus(Tr(N_("Downloads Complete")));
        btnDownload.setEnabled(EntryCount() > 0);
        return;
    }
    requestedEntry_ = next;
    SetStatus(Tr(N_("Downloads in progress")));
    BeginRequest(rkRiff, base_ + QStringLiteral("riff?") + QString::number(Riff(next).ID),
                 kMaxRiffResponse);
}

void TfmUpdate::RiffUnavailable(QTreeWidgetItem* item) {
    response_->Clear();
    ShowMessage(Tr(N_("riff unavailable")));
    // A QTreeWidgetItem takes itself out of its tree when deleted. Left in place and checked, the
    // row would be asked for again at once, without end. Its line stays in cacheLines_, so the
    // riff is listed again, unchecked, when the cache is next loaded.
    delete item;  // leaves the list
    DownloadNext();
}

void TfmUpdate::StoreDownloadedRiff() {
    if (RiffTable == nullptr || response_->Size() == 0) return;
    QTreeWidgetItem* item = RequestedEntry();
    // The exception is caught in HttpCli1RequestDone and shown as a message.
    if (item == nullptr) throw Exception("???");
    TRemoteRiff& riff = static_cast<TRiffItem*>(item)->Riff;

    TMemoryStream decoded;
    try {
        // Bounded as it inflates: a body that declares or produces more is refused.
        DecompressBlob(*response_, decoded, static_cast<std::int64_t>(kMaxRiffSize));
    } catch (const std::exception&) {
        RiffUnavailable(item);
        // Leaves at once, because riff refers into the row that RiffUnavailable has deleted.
        return;
    }
    // A collection never receives a riff the game cannot play.
    if (!IsPlayableRiff(decoded.Bytes(), riff.Track, riff.Channel)) {
        RiffUnavailable(item);
        return;
    }
    TRiffImport record;
    record.Name = riff.Name;
    record.Data = decoded.TakeBytes();
    record.LowNote = riff.LowNote;
    record.HighNote = riff.HighNote;
    record.Track = riff.Track;
    record.Channel = riff.Channel;
    // Appended before the row is marked: if this throws, the row stays checked, the message is
    // shown by HttpCli1RequestDone, and Download can try it again.
    AppendRiffRecord(*RiffTable, record);
    riff.Known = true;
    item->setCheckState(0, Qt::Unchecked);
    response_->Clear();
    DownloadNext();
}

// Every request that is not cut off ends here. The wait cursor goes first, so that it does not lie
// over a message box.
void TfmUpdate::HttpCli1RequestDone(THttpRequest request, int error) {
    EndWaitCursor();
    const TRequestKind kind = requestKind_;
    // Reset before the answer is handled, because storing a riff starts the next request, which
    // sets its own kind.
    requestKind_ = rkNone;
    btnDownload.setEnabled(EntryCount() > 0);
    try {
        if ((error & 0xFFFF) != 0) {
            if (error == kHttpErrTooLarge) {
                // Refused without reading further: a list like a bad request, a riff as
                // unavailable.
                SetStatus(QString());
                if (kind == rkList) {
                    response_->Clear();
                    ShowMessage(Tr(N_("Invalid Request")));
                } else if (QTreeWidgetItem* item = RequestedEntry()) {
                    // If the row is no longer listed, there is nothing to remove and the chain
                    // simply ends.
                    RiffUnavailable(item);
                }
                return;
            }
            // Nothing runs any more: "in progress" would stay on a window that waits for nothing.
            SetStatus(QString());
            // The chain of downloads stops here with the remaining rows still checked, so pressing
            // Download again resumes it.
            ShowMessage(ErrorText(error));
            return;
        }
        SetStatus(QString());
        if (request != httpGET) return;
        if (HttpCli1.StatusCode() >= 400) {
            response_->Clear();
            // This holds for a riff as well as for a list: the body is an error page, not data,
            // and is dropped before anything could parse it.
            ShowMessage(Tr(N_("Invalid Request")));
            return;
        }
        if (HttpCli1.StatusCode() == kHttpNotModified) {
            response_->Clear();
            // "Not Modified" makes sense only as the answer to a list request that carried a
            // validator; in any other case there is no earlier answer to fall back on.
            if (kind != rkList || !conditional_) {
                ShowMessage(
                    Tr(N_("The riff server answered \"Not Modified\" to a request that "
                          "asked for the whole answer.")));
                return;
            }
            // Nothing new since the list shown last.
            if (!HttpCli1.ETag().isEmpty()) listETag_ = HttpCli1.ETag();
            RememberServer();
            return;
        }
        if (kind == rkRiff) {
            StoreDownloadedRiff();
        } else if (kind == rkList) {
            // The URL is stored together with the validators, because they hold for exactly this
            // request and BeginRequest compares it before sending them.
            listUrl_ = HttpCli1.URL;
            listETag_ = HttpCli1.ETag();
            listLastModified_ = HttpCli1.LastModified();
            ParseRiffList(false);
            RememberServer();
        }
    } catch (const std::exception& failure) {
        // Qt does not support exceptions thrown through its event loop, so all of them end here as
        // a message.
        ShowMessage(QString::fromUtf8(failure.what()));
    }
}

// The entry whose riff was asked for, while it is still listed.
QTreeWidgetItem* TfmUpdate::RequestedEntry() const {
    // The stored pointer is only compared, not followed, since its row may have been deleted in
    // the meantime.
    for (int i = 0; i < EntryCount(); ++i) {
        if (Entry(i) == requestedEntry_) return Entry(i);
    }
    return nullptr;
}

QString TfmUpdate::ErrorText(int error) const {
    const QString head = QStringLiteral("%1%2\r\n").arg(Tr(N_("Error "))).arg(error);
    if (error == kHttpErrRedirect) {
        if (HttpCli1.RedirectTarget().isEmpty())
            return head + Tr(N_("The riff server redirected the request for %1 without saying "
                                "where to."))
                              .arg(HttpCli1.Address());
        return head + Tr(N_("The riff server redirected the request to %1, which Kelvoro cannot "
                            "follow."))
                          .arg(HttpCli1.RedirectTarget());
    }
    if (error == kHttpErrProxyPort)
        return head + Tr(N_("The proxy port \"%1\" is not a port number from 1 to 65535."))
                          .arg(HttpCli1.ProxyPort.trimmed());
    // Codes from 201 to 599 are shown with the server's own response text; the others get a text
    // from SocketErrorText.
    if (error > 200 && error < 600) return head + HttpCli1.LastResponse();
    QString text = head + Tr(SocketErrorText(error));
    if (IsSocketError(error)) {
        // Where the request went and where that address comes from: the one thing a user can
        // check or change.
        text += QStringLiteral("\r\n\r\n");
        // With a proxy, both the server's address and the proxy are shown, as either can be the
        // cause. A blank proxy port is shown as 80.
        if (HttpCli1.Proxy.trimmed().isEmpty())
            text += Tr(N_("Address: %1")).arg(HttpCli1.Address());
        else
            text += Tr(N_("Address: %1, through the proxy %2 (port %3)"))
                        .arg(HttpCli1.Address(), HttpCli1.Proxy.trimmed(),
                             HttpCli1.ProxyPort.trimmed().isEmpty() ? QStringLiteral("80")
                                                                    : HttpCli1.ProxyPort.trimmed());
        text += QStringLiteral("\r\n") +
                Tr(N_("Check the server's address above. Kelvoro starts with the "
                      "\"RiffServer\" setting under [Software\\Fernwick\\Kelvoro] in %1."))
                    .arg(QString::fromStdString(SettingsStorePath()));
    }
    return text;
}

void TfmUpdate::vtMidiRiffsChange() {
    btnSelectAll.setEnabled(!vtMidiRiffs.selectedItems().isEmpty());
}

void TfmUpdate::actSelectAllExecute() {
    QTreeWidgetItem* first = nullptr;
    for (int i = 0; i < EntryCount() && first == nullptr; ++i) {
        if (Entry(i)->isSelected()) first = Entry(i);
    }
    if (first == nullptr) return;
    // The first selected row decides for all, so a mixed selection ends up uniform: with checked,
    // unchecked, checked, all three become unchecked.
    const Qt::CheckState state = first->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    vtMidiRiffs.setUpdatesEnabled(false);
    for (int i = 0; i < EntryCount(); ++i) {
        if (Entry(i)->isSelected()) Entry(i)->setCheckState(0, state);
    }
    vtMidiRiffs.setUpdatesEnabled(true);
}

// Reached from closeEvent, done and the destructor, so it may run more than once for one window; a
// repeated call finds the cursor already restored.
void TfmUpdate::FormCloseQuery() {
    // Ended at once and silently: nothing half stored, no message.
    HttpCli1.OnRequestDone = nullptr;
    HttpCli1.Abort();
    EndWaitCursor();
    requestKind_ = rkNone;
}

void TfmUpdate::closeEvent(QCloseEvent* event) {
    FormCloseQuery();
    event->accept();
    QDialog::closeEvent(event);
}

void TfmUpdate::done(int result) {
    // Escape ends a dialog through reject and done, so the request is ended on this way out too.
    FormCloseQuery();
    QDialog::done(result);
}

}  // namespace kelvoro
