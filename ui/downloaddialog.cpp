/*
 * Sets up a dialog with the program's name and version, a title, a message, and a download button
 * that appears only while a web address is kept. The constructor preloads clientDownloadUrl();
 * callers then replace texts and address with setTexts and setDownloadUrl before showing it.
 * Pressing the button checks the address again, pauses the button briefly and hands the address to
 * the desktop's browser.
 */
#include "ui/downloaddialog.h"
#include "ui_downloaddialog.h"

#include "log/applicationidentity.h"
#include "service/session.h"
#include "service/updateevaluation.h"
#include "ui/plainmessagebox.h"
#include "ui/windowstyle.h"

#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

namespace {

// Long enough to swallow a double click, short enough not to look broken.
constexpr int kDownloadButtonPauseMs = 600;

} // namespace

DialogDownload::DialogDownload(QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::DialogDownload)
{
    m_ui->setupUi(this);
    applyWindowStyle(this);

    // Plain text, so a message from the service never renders as markup; the width bounds keep
    // long messages wrapping inside the dialog.
    m_ui->message_text->setTextFormat(Qt::PlainText);
    m_ui->message_text->setWordWrap(true);
    m_ui->message_text->setMinimumWidth(480);
    m_ui->message_text->setMaximumWidth(520);

    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);

    m_ui->app_name_lable->setText(QString::fromLatin1(kApplicationName));
    m_ui->app_version_lable->setText(QStringLiteral("Ver. ") + QString::fromLatin1(kApplicationVersion));

    // Until a caller sets another address, the button follows whatever address the session
    // currently holds.
    setDownloadUrl(clientDownloadUrl());
}

DialogDownload::~DialogDownload() = default;

void DialogDownload::setTexts(const QString &title, const QString &message)
{
    m_ui->title_text->setText(title);
    m_ui->message_text->setText(message);
}

void DialogDownload::setDownloadUrl(const QString &url)
{
    // The untrimmed text is checked so that a line break anywhere rejects the address.
    m_downloadUrl = isWebUrl(url) ? url.trimmed() : QString();
    const bool known = !m_downloadUrl.isEmpty();
    m_ui->download_button->setVisible(known);
    m_ui->download_button->setEnabled(known);
}

void DialogDownload::on_download_button_clicked()
{
    // An empty kept address fails this check and produces a warning instead of a call to the
    // browser.
    if (!isWebUrl(m_downloadUrl)) {
        showPlainMessage(this, QMessageBox::Warning, QStringLiteral("无法下载"),
                         QStringLiteral("下载地址无效，请重新检查更新。"));
        return;
    }

    m_ui->download_button->setEnabled(false);
    // Bound to the dialog: nothing happens once it is gone.
    QTimer::singleShot(kDownloadButtonPauseMs, this, [this] { m_ui->download_button->setEnabled(true); });
    // TolerantMode lets QUrl correct small slips such as unencoded spaces instead of rejecting the
    // address.
    if (!QDesktopServices::openUrl(QUrl(m_downloadUrl, QUrl::TolerantMode))) {
        showPlainMessage(this, QMessageBox::Warning, QStringLiteral("无法打开浏览器"),
                         QStringLiteral("无法打开下载页面，请检查默认浏览器设置后重试。"));
    }
}

void DialogDownload::on_cancel_button_clicked()
{
    close();
}
