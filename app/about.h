#pragma once
// TfmAbout: the About box. The maker's logo on a dark gradient, a link to the maker's web page, a
// credit line that opens a mail to the author, and Close. Created for one use and shown modally.
// Not thread-safe: used from the window thread only.

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <functional>

#include "controls/fpanel.h"

namespace kelvoro {

// A label that reports a click of the left button, with a hand pointer over it.
class TLinkLabel : public QLabel {
  public:
    explicit TLinkLabel(QWidget* parent = nullptr);
    std::function<void()> OnClick;

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class TfmAbout : public QDialog {
  public:
    explicit TfmAbout(QWidget* owner = nullptr);

    // How web pages and new mails are opened; the desktop's opener unless a test replaces it. False
    // when nothing could open the link.
    std::function<bool(const QUrl&)> OpenUrl;

    // Declared parent first: children go before their parent when the box is destroyed.
    TFPanel FPanel1{this};
    QLabel Image1{&FPanel1};
    TLinkLabel Label1{&FPanel1};
    TLinkLabel Label2{&FPanel1};
    QPushButton SpeedButton1{&FPanel1};
    QLabel lblVersion{&FPanel1};

    static QUrl WebPageUrl();
    static QUrl MailUrl();

  private:
    void Label1Click();
    void Label2Click();
    // Says that a link could not be opened, so that a click never ends in silence.
    void ShowLinkFailure(const QString& message);
};

}  // namespace kelvoro
