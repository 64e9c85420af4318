/*
 * Tests DialogDownload: which download address it keeps, from the session or from setDownloadUrl,
 * when its button shows, how it displays service text and what clicking does. captureUrls
 * registers UrlRecorder as the desktop handler for http and https, so opening records the address
 * instead of starting a browser; cleanup removes those handlers and deletes any dialog still
 * alive. ModalAnswerer answers the warning boxes and records their title and text. init resets the
 * session so that each test starts without a session address.
 */
#include "service/session.h"
#include "ui/downloaddialog.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowtestmain.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

// Stands in for the browser: records every address the desktop would open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;

public slots:
    // Called by name through setUrlHandler, so it has to stay a slot taking a QUrl.
    void open(const QUrl &url) { opened.append(url); }
};

class DownloadDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startsWithTheSessionAddress();
    void showsTheButtonOnlyForWebUrls_data();
    void showsTheButtonOnlyForWebUrls();
    void showsServiceTextAsPlainText();
    void opensTheAddressAndPausesTheButton();
    void warnsWhenTheBrowserCannotStart();
    void warnsWhenClickedWithoutAddress();
    void closeButtonDeletesTheDialog();

private:
    static QPushButton *button(QWidget *dialog, const char *name)
    {
        return dialog->findChild<QPushButton *>(QLatin1String(name));
    }
    static QLabel *label(QWidget *dialog, const char *name) { return dialog->findChild<QLabel *>(QLatin1String(name)); }
    void captureUrls()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_browser, "open");
    }

    UrlRecorder m_browser;
    // A QPointer, so that cleanup's delete does nothing once the dialog has deleted itself.
    QPointer<DialogDownload> m_dialog;
};

void DownloadDialogTest::init()
{
    resetSession();
    m_browser.opened.clear();
}

void DownloadDialogTest::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    delete m_dialog;
}

void DownloadDialogTest::startsWithTheSessionAddress()
{
    // The address comes padded with spaces; the dialog keeps it trimmed.
    applyEntryDocument({{QStringLiteral("api_gateway"), QJsonArray{QStringLiteral("https://api.example.org")}},
                        {QStringLiteral("windows_client_download_url"), QStringLiteral(" https://example.org/get ")}});
    m_dialog = new DialogDownload;
    m_dialog->show();
    QCOMPARE(m_dialog->downloadUrl(), QStringLiteral("https://example.org/get"));
    QVERIFY(button(m_dialog, "download_button")->isVisible());

    resetSession();
    // After resetSession a new dialog finds no address and hides the button.
    delete m_dialog;
    m_dialog = new DialogDownload;
    m_dialog->show();
    QVERIFY(m_dialog->downloadUrl().isEmpty());
    QVERIFY(!button(m_dialog, "download_button")->isVisible());
}

void DownloadDialogTest::showsTheButtonOnlyForWebUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("kept");

    // An empty kept value means rejected: surrounding spaces and a tab are trimmed, while a
    // trailing line feed, an inner carriage return, a user name or a scheme other than http and
    // https rejects the address.
    QTest::newRow("https, trimmed") << "  https://example.org/get \t" << "https://example.org/get";
    QTest::newRow("http") << "http://example.org/" << "http://example.org/";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("file") << "file:///usr/bin/xterm" << "";
    QTest::newRow("javascript") << "javascript:alert(1)" << "";
    QTest::newRow("relative") << "/get" << "";
    QTest::newRow("user name") << "https://user@example.org/" << "";
    QTest::newRow("trailing line feed") << "https://example.org/get\n" << "";
    QTest::newRow("carriage return inside") << "https://example.org/\rget" << "";
}

void DownloadDialogTest::showsTheButtonOnlyForWebUrls()
{
    QFETCH(QString, url);
    QFETCH(QString, kept);

    m_dialog = new DialogDownload;
    m_dialog->show();
    // From a shown button to the verdict, so that hiding is what the address decides.
    m_dialog->setDownloadUrl(QStringLiteral("https://example.org/first"));
    QVERIFY(button(m_dialog, "download_button")->isVisible());

    m_dialog->setDownloadUrl(url);
    QCOMPARE(m_dialog->downloadUrl(), kept);
    // A rejected address hides and disables the button.
    QCOMPARE(button(m_dialog, "download_button")->isVisible(), !kept.isEmpty());
    QCOMPARE(button(m_dialog, "download_button")->isEnabled(), !kept.isEmpty());
}

void DownloadDialogTest::showsServiceTextAsPlainText()
{
    m_dialog = new DialogDownload;
    // Markup and a line break that the label must show literally.
    const QString message = QStringLiteral("<a href=\"file:///etc\">新版本</a>\n第二行");
    m_dialog->setTexts(QStringLiteral("检查更新失败"), message);
    QCOMPARE(label(m_dialog, "title_text")->text(), QStringLiteral("检查更新失败"));
    QLabel *text = label(m_dialog, "message_text");
    QCOMPARE(text->text(), message);
    QCOMPARE(text->textFormat(), Qt::PlainText);
    QVERIFY(text->wordWrap());
    QCOMPARE(text->minimumWidth(), 480);
    QCOMPARE(text->maximumWidth(), 520);
}

void DownloadDialogTest::opensTheAddressAndPausesTheButton()
{
    captureUrls();
    m_dialog = new DialogDownload;
    m_dialog->setDownloadUrl(QStringLiteral("https://example.org/get?v=7.0.0&os=linux"));
    m_dialog->show();
    QPushButton *download = button(m_dialog, "download_button");

    // One click opens the address once, disables the button for a while and leaves the dialog
    // open.
    QTest::mouseClick(download, Qt::LeftButton);
    QCOMPARE(m_browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/get?v=7.0.0&os=linux"))});
    QVERIFY(!download->isEnabled());
    QVERIFY(m_dialog->isVisible());
    QTRY_VERIFY(download->isEnabled());

    // Once enabled again, the button opens the address a second time.
    QTest::mouseClick(download, Qt::LeftButton);
    QCOMPARE(m_browser.opened.size(), 2);
}

void DownloadDialogTest::warnsWhenTheBrowserCannotStart()
{
    // The offscreen platform has no URL handler: opening fails as with no browser.
    ModalAnswerer answerer;
    m_dialog = new DialogDownload;
    m_dialog->setDownloadUrl(QStringLiteral("https://example.org/get"));
    m_dialog->show();
    QPushButton *download = button(m_dialog, "download_button");

    QTest::mouseClick(download, Qt::LeftButton);
    // The warning is answered during the click itself, so the count is checked without retrying.
    QCOMPARE(answerer.answeredCount(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("无法打开浏览器"));
    QCOMPARE(answerer.last().text, QStringLiteral("无法打开下载页面，请检查默认浏览器设置后重试。"));
    QTRY_VERIFY(download->isEnabled());
    // The dialog stays open after the warning.
    QVERIFY(m_dialog);

    captureUrls();
    QTest::mouseClick(download, Qt::LeftButton);
    QCOMPARE(m_browser.opened.size(), 1);
    // With a handler in place the same click opens the address and raises no further box.
    QCOMPARE(answerer.answeredCount(), 1);
}

void DownloadDialogTest::warnsWhenClickedWithoutAddress()
{
    captureUrls();
    ModalAnswerer answerer;
    m_dialog = new DialogDownload;
    m_dialog->setDownloadUrl(QStringLiteral("javascript:alert(1)"));
    m_dialog->show();

    // Called directly because an invalid address hides the button, so it cannot be clicked.
    QVERIFY(QMetaObject::invokeMethod(m_dialog, "on_download_button_clicked"));
    QCOMPARE(answerer.answeredCount(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("无法下载"));
    QCOMPARE(answerer.last().text, QStringLiteral("下载地址无效，请重新检查更新。"));
    QVERIFY(m_browser.opened.isEmpty());
}

void DownloadDialogTest::closeButtonDeletesTheDialog()
{
    m_dialog = new DialogDownload;
    m_dialog->show();
    QTest::mouseClick(button(m_dialog, "cancel_button"), Qt::LeftButton);
    // The dialog deletes itself after the click returns, hence the retrying check of the QPointer.
    QTRY_VERIFY(m_dialog.isNull());
}

WINDOW_TEST_MAIN(DownloadDialogTest)
#include "tst_downloaddialog.moc"
