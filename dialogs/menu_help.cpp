/*
 * Builds the about box. Both links are rich-text labels whose clicks go to the replaceable
 * open_url, and an address the desktop fails to open is reported as a log line rather than a
 * dialog.
 */
#include "menu_help.h"

#include "ui_menu_help.h"

#include <QDesktopServices>
#include <QIcon>
#include <QPixmap>
#include <QUrl>

const char* const menu_help::kWebsiteUrl = "https://www.navrix.example/";
const char* const menu_help::kSdkUrl = "https://code.navrix.example/navrix/lidar-zq-sdk";

namespace {

// The escaped address is both the link target and its visible text, so what the user sees is
// exactly what linkActivated delivers.
QString anchor(const char* url) {
    const QString address = QString::fromLatin1(url);
    return QStringLiteral("<a href=\"%1\" style=\"color: skyblue;\">%1</a>").arg(address.toHtmlEscaped());
}

}  // namespace

menu_help::menu_help(QWidget* parent)
    : QWidget(parent), open_url([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      ui(new Ui::menu_help) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("About QIV-Studio"));
    setWindowIcon(QIcon(QStringLiteral(":/icon/navrix_logo.ico")));

    ui->png_logo->setPixmap(QPixmap(QStringLiteral(":/icon/navrix_logo_help.png")));
    ui->png_logo->setScaledContents(true);
    ui->png_logo->setFixedSize(150, 150);

    const QString small = QStringLiteral("font: 9pt;");
    ui->lel_license->setText(QStringLiteral("Copyright \u00A9 2026 NAVRIX. All rights reserved."));
    ui->lel_license->setStyleSheet(small);
    ui->lel_website->setStyleSheet(small);
    ui->lel_github->setStyleSheet(small);

    // A click opens the address exactly once, through open_url.
    for (QLabel* link : {ui->lel_link1, ui->lel_link2}) {
        link->setTextFormat(Qt::RichText);
        link->setTextInteractionFlags(Qt::TextBrowserInteraction);
        // With this off, the label emits linkActivated instead of opening the address itself, so
        // every open passes through open_url.
        link->setOpenExternalLinks(false);
        connect(link, &QLabel::linkActivated, this, [this](const QString& address) {
            // An empty open_url makes a click do nothing. Only a false return from it produces a
            // log line.
            if (open_url && !open_url(QUrl(address)))
                emit send_menu_log_message(tr("[Help] The desktop could not open %1").arg(address));
        });
    }
    ui->lel_link1->setText(anchor(kWebsiteUrl));
    ui->lel_link2->setText(anchor(kSdkUrl));
}

menu_help::~menu_help() { delete ui; }
