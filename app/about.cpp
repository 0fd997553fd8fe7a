/*
 * Builds the fixed-size About box and opens the links in it. The constructor lays the children out
 * on the panel by hand, without a layout, so each label gets its font and text before it is
 * placed. A click travels from TLinkLabel::mouseReleaseEvent through OnClick to Label1Click or
 * Label2Click. These build a URL, hand it to OpenUrl and, when that returns false, call
 * ShowLinkFailure.
 */
#include "app/about.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrlQuery>

#include "app/about_links.h"
#include "base/i18n.h"

namespace kelvoro {

namespace {

// The positions in the constructor are fixed pixels chosen for this size, so a change here means
// checking them too.
constexpr int kBoxWidth = 290;
constexpr int kBoxHeight = 197;

// Sets both roles because labels draw their text with WindowText and buttons with ButtonText.
void SetTextColour(QWidget& widget, QColor colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget.setPalette(palette);
}

// Centred across the box at the given height, as wide as its text.
void PlaceCentred(QWidget& widget, int top) {
    // The width is read on the next line, so the widget must take its size from its final text and
    // font first. A label 100 wide lands at (290 - 100) / 2 = 95.
    widget.adjustSize();
    widget.move((kBoxWidth - widget.width()) / 2, top);
}

}  // namespace

TLinkLabel::TLinkLabel(QWidget* parent) : QLabel(parent) {
    // Qt restores the default pointer when the mouse leaves.
    setCursor(Qt::PointingHandCursor);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // The label receives the release even when the pointer has left it, because Qt keeps sending
    // mouse events to the widget that was pressed. The rect() test lets the user drag off the link
    // to abandon the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        OnClick)
        OnClick();
    // Runs after OnClick has returned, so the handler must not destroy the label.
    QLabel::mouseReleaseEvent(event);
}

TfmAbout::TfmAbout(QWidget* owner)
    : QDialog(owner,
              Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      OpenUrl([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    setWindowTitle(QString::fromUtf8(_("Fernwick = Free Musical Softwares")));
    setFixedSize(kBoxWidth, kBoxHeight);

    FPanel1.setGeometry(0, 0, kBoxWidth, kBoxHeight);
    FPanel1.SetBevelOuter(bvNone);
    FPanel1.SetColorStart(QColor(0, 0, 0));
    FPanel1.SetColorEnd(QColor(134, 134, 134));
    FPanel1.SetColorShadow(QColor(0, 0, 0));
    FPanel1.SetColor3D(QColor(255, 255, 255));
    FPanel1.SetShadowSize(1);
    FPanel1.SetDirection(drTopToBottom);
    FPanel1.SetTextStyle(tsNone);
    FPanel1.SetAlignmentVertical(avCenter);

    // Any ratio above 1 takes the larger picture, 1.5 included. Declaring its ratio as 2 halves
    // its laid-out size: 482 by 98 pixels would fill the 241 by 49 label.
    const bool sharp = devicePixelRatioF() > 1.0;
    QPixmap logo(sharp ? QStringLiteral(":/logo@2x.png") : QStringLiteral(":/logo.png"));
    logo.setDevicePixelRatio(sharp ? 2.0 : 1.0);
    Image1.setPixmap(logo);
    Image1.setGeometry(24, 16, 241, 49);

    QFont italic = Label2.font();
    italic.setItalic(true);
    Label2.setFont(italic);
    Label2.setAlignment(Qt::AlignHCenter);
    SetTextColour(Label2, QColor(225, 225, 225));
    Label2.setText(QString::fromUtf8(_("Written by the Fernwick team")));
    Label2.setToolTip(QString::fromUtf8(_("Your impressions about this software interest me:")) +
                      QLatin1Char('\n') + QString::fromUtf8(_("Click to send them to me ! ")));
    PlaceCentred(Label2, 88);
    Label2.OnClick = [this] { Label2Click(); };

    QFont link = Label1.font();
    link.setBold(true);
    link.setUnderline(true);
    Label1.setFont(link);
    SetTextColour(Label1, QColor(255, 128, 64));
    Label1.setText(QString::fromUtf8(kMakerWebPageShown));
    Label1.setToolTip(QString::fromUtf8(_("Free Softwares for the Musician")));
    PlaceCentred(Label1, 120);
    Label1.OnClick = [this] { Label1Click(); };

    lblVersion.setAlignment(Qt::AlignHCenter);
    SetTextColour(lblVersion, QColor(200, 200, 200));
    // The placeholder is replaced as plain text, not through printf, so a translation without %s
    // merely shows no version.
    lblVersion.setText(QString::fromUtf8(_("Version %s"))
                           .replace(QStringLiteral("%s"), QStringLiteral(KELVORO_VERSION)));
    PlaceCentred(lblVersion, 66);

    QFont bold = SpeedButton1.font();
    bold.setBold(true);
    SpeedButton1.setFont(bold);
    SpeedButton1.setFlat(true);
    SpeedButton1.setText(QString::fromUtf8(_("Close")));
    SpeedButton1.setCursor(Qt::PointingHandCursor);
    // A flat button drawn for the dark background: a faint frame that lights up under the pointer.
    SpeedButton1.setStyleSheet(QStringLiteral(
        "QPushButton { color: rgb(235,235,235); background: rgba(255,255,255,18);"
        " border: 1px solid rgba(255,255,255,70); border-radius: 3px; padding: 3px 12px; }"
        "QPushButton:hover { background: rgba(255,255,255,40); border-color: "
        "rgba(255,160,110,200); }"
        "QPushButton:pressed { background: rgba(0,0,0,60); }"));
    // With 80 left free on both sides the button is 290 - 160 = 130 wide, and so centred.
    SpeedButton1.setGeometry(80, 160, kBoxWidth - 2 * 80, 25);
    SpeedButton1.setDefault(true);
    connect(&SpeedButton1, &QPushButton::clicked, this, &QDialog::accept);
}

QUrl TfmAbout::WebPageUrl() {
    return QUrl(QString::fromUtf8(kMakerWebPage));
}

QUrl TfmAbout::MailUrl() {
    QUrl url(QStringLiteral("mailto:") + QString::fromUtf8(kAuthorMailAddress));
    QUrlQuery query;
    // QUrlQuery keeps the subject apart from the address and appends it as ?subject=Kelvoro.
    query.addQueryItem(QStringLiteral("subject"), QString::fromUtf8(kAuthorMailSubject));
    url.setQuery(query);
    return url;
}

void TfmAbout::Label1Click() {
    // An empty OpenUrl makes the click do nothing; the warning is for an opener that ran and
    // returned false.
    if (OpenUrl && !OpenUrl(WebPageUrl()))
        ShowLinkFailure(QString::fromUtf8(_("The desktop could not open the web page %1."))
                            .arg(QString::fromUtf8(kMakerWebPage)));
}

void TfmAbout::Label2Click() {
    if (OpenUrl && !OpenUrl(MailUrl()))
        ShowLinkFailure(QString::fromUtf8(_("The desktop could not open a new mail to %1."))
                            .arg(QString::fromUtf8(kAuthorMailAddress)));
}

void TfmAbout::ShowLinkFailure(const QString& message) {
    QMessageBox box(QMessageBox::Warning, windowTitle(), message, QMessageBox::Ok, this);
    // The address can be copied from the box and used by hand.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

}  // namespace kelvoro
