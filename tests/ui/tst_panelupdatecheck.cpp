// The main panel's "检查更新" entry against the demo service: the sources it checks, the
// menu entry while a check runs, the result dialog, and re-login in the middle.
#include "ui/mainpanel.h"

#include "log/eventlog.h"
#include "service/demoserviceprocess.h"
#include "service/session.h"
#include "service/settings.h"
#include "service/updatechecker.h"
#include "ui/downloaddialog.h"
#include "ui/feedbackdialog.h"
#include "ui/support/modalanswerer.h"
#include "support/testenvironment.h"
#include "ui/support/windowtestmain.h"
#include "ui/support/onenodesession.h"

#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Path joined to each listed site to form a source URL; the second sources row shows that a site
// ending in a slash gets no doubled slash. The demo service's fail_paths and path_delays switches
// are keyed on it, so those switches target the update request.
const QString kEntryPath = QStringLiteral("/7kglwio6/v6.html");
// Full URL of the built-in site's entry; in every sources row it comes last, and stored sites
// equal to the built-in site add no second copy of it.
const QString kBuiltInEntry = QStringLiteral("https://www.brallenvox.com/7kglwio6/v6.html");

// Login reply that init passes to applyLoginResult, so each panel starts from a signed-in session.
QJsonObject signedInReply()
{
    return oneNodeLoginReply(true, QStringLiteral("2099-12-31"));
}

} // namespace

// One demo service process serves the whole case, started in initTestCase; init resets its
// switches and builds a new MainPanel per test function, and cleanup tears the panel down before
// the answerer and any leftover top-level windows.
class PanelUpdateCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sourcesComeFromTheSiteListAndTheBuiltInSite_data();
    void sourcesComeFromTheSiteListAndTheBuiltInSite();
    void resultDialogs_data();
    void resultDialogs();
    void reloginDuringACheckShowsNoDialog();
    void feedbackMenuOpensTheDialog();

private:
    // Menu actions are looked up by object name among the panel's descendants on each call, so the
    // result reflects the live panel.
    QAction *action(const char *name) const { return m_panel->findChild<QAction *>(QLatin1String(name)); }
    // findChild yields the first DialogDownload under the panel or null; tests poll it to learn
    // that a check has finished.
    DialogDownload *resultDialog() const { return m_panel->findChild<DialogDownload *>(); }

    // Temporary home for user directories and the event log; it has to stay valid for the whole
    // case because initTestCase points both at it.
    QTemporaryDir m_home;
    DemoServiceProcess m_demo;
    std::unique_ptr<MainPanel> m_panel;
    // Created in init before the panel and reset in cleanup after it, so it spans the panel's
    // whole life.
    std::unique_ptr<ModalAnswerer> m_answerer;
};

void PanelUpdateCheckTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    // User directories are redirected before the log starts, so neither settings nor logs land
    // outside the temporary home.
    isolateUserDirectories(m_home.path());
    QVERIFY(initEventLog(m_home.path() + QStringLiteral("/logs")));
    QString error;
    // Empty options start the demo with its defaults; any error text from start becomes the
    // failure message.
    QVERIFY2(m_demo.start({}, &error), qPrintable(error));
}

void PanelUpdateCheckTest::init()
{
    m_answerer = std::make_unique<ModalAnswerer>();
    // Clears the switches a resultDialogs or relogin test may have set (client version, failure
    // status, path delays) so they don't carry into the next test.
    QVERIFY(m_demo.control({{QStringLiteral("client_version"), QJsonValue::Null},
                            {QStringLiteral("fail_status"), 0},
                            {QStringLiteral("path_delays"), QJsonObject()}}));
    resetSession();
    // A session without token: nothing but the update check talks to the service.
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    applyLoginResult(signedInReply());
    // Only the demo site is listed, so with the built-in entry appended after it, a check asks the
    // demo first.
    setSettingString(QStringLiteral("checkBaseUrl"), m_demo.baseUrl());
    m_panel = std::make_unique<MainPanel>();
    // The panel is built only after session and settings are in place, and then started.
    m_panel->startSession();
}

void PanelUpdateCheckTest::cleanup()
{
    // The panel goes first so its checker and dialogs go with it; deleting the remaining top-level
    // widgets then removes windows a test left open, and the session is reset last.
    m_panel.reset();
    m_answerer.reset();
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
    resetSession();
}

// Rows pair a stored checkBaseUrl text with the expected sources: empty parts are dropped,
// surrounding blanks trimmed, and the built-in entry appended once.
void PanelUpdateCheckTest::sourcesComeFromTheSiteListAndTheBuiltInSite_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("sources");
    QTest::newRow("nothing stored") << QString() << QStringList{kBuiltInEntry};
    QTest::newRow("two sites, empty parts and blanks")
        << QStringLiteral(",http://a.example/, http://b.example ,http://c.example")
        << QStringList{"http://a.example/7kglwio6/v6.html", "http://b.example/7kglwio6/v6.html", kBuiltInEntry};
    QTest::newRow("all the built-in site")
        << QStringLiteral("https://www.brallenvox.com,https://www.brallenvox.com") << QStringList{kBuiltInEntry};
}

void PanelUpdateCheckTest::sourcesComeFromTheSiteListAndTheBuiltInSite()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, sources);
    setSettingString(QStringLiteral("checkBaseUrl"), stored);
    // Triggering creates the checker synchronously, so its sources and timeout can be read at once
    // without waiting for any reply.
    action("menu_check_update")->trigger();
    QVERIFY(m_panel->updateChecker());
    QCOMPARE(m_panel->updateChecker()->sourceUrls(), sources);
    QCOMPARE(m_panel->updateChecker()->timeoutMs(), 10000);
}

void PanelUpdateCheckTest::resultDialogs_data()
{
    // switches go to the demo service; messages lists every acceptable message text;
    // downloadButton says whether the download button is shown.
    QTest::addColumn<QJsonObject>("switches");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("downloadButton");

    QTest::newRow("newer version") << QJsonObject{{QStringLiteral("client_version"), QStringLiteral("7.0.0")}}
                                   << QStringLiteral("客户端更新")
                                   << QStringList{QStringLiteral("发现新版本 7.0.0，当前版本为 6.2.1。点击“前往下载”在浏览器中下载。")}
                                   << true;
    QTest::newRow("up to date") << QJsonObject() << QStringLiteral("客户端更新")
                                << QStringList{QStringLiteral("当前版本 6.2.1，无需更新。")} << false;
    // The built-in site is asked last: here a closed port on this machine.
    QTest::newRow("failure") << QJsonObject{{QStringLiteral("fail_status"), 500},
                                            {QStringLiteral("fail_paths"), QJsonArray{kEntryPath}}}
                             << QStringLiteral("检查更新失败")
                             << QStringList{QStringLiteral("无法连接更新服务器，请检查网络后重试。")}
                             << false;
}

void PanelUpdateCheckTest::resultDialogs()
{
    QFETCH(QJsonObject, switches);
    QFETCH(QString, title);
    QFETCH(QStringList, messages);
    QFETCH(bool, downloadButton);

    QVERIFY(m_demo.control(switches));
    // A short timeout keeps even the failure row well inside the 15000 ms poll below.
    m_panel->setUpdateCheckTimeout(1500);
    // Pointing the built-in site at a local port keeps every row off the network, leaving the demo
    // site as the only one that can answer.
    m_panel->setBuiltInSite(QStringLiteral("http://127.0.0.1:9"));
    QAction *update = action("menu_check_update");
    update->trigger();
    // While a check runs the action is disabled and relabelled.
    QVERIFY(!update->isEnabled());
    QCOMPARE(update->text(), QStringLiteral("正在检查更新…"));
    update->trigger(); // disabled, and a check runs anyway: nothing more happens

    QTRY_VERIFY_WITH_TIMEOUT(resultDialog(), 15000);
    DialogDownload *dialog = resultDialog();
    // Exactly one dialog shows that the second trigger started no second check.
    QCOMPARE(m_panel->findChildren<DialogDownload *>().size(), 1);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("title_text"))->text(), title);
    const QString message = dialog->findChild<QLabel *>(QStringLiteral("message_text"))->text();
    QVERIFY2(messages.contains(message), qPrintable(message));
    QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("download_button"))->isVisible(), downloadButton);
    // The download link is the demo base URL plus /download.
    if (downloadButton)
        QCOMPARE(dialog->downloadUrl(), m_demo.baseUrl() + QStringLiteral("/download"));
    QVERIFY(update->isEnabled());
    QCOMPARE(update->text(), QStringLiteral("检查更新"));
    // The checker goes away after reporting, possibly on a later event-loop turn, hence the
    // polling check.
    QTRY_VERIFY(!m_panel->updateChecker());
}

void PanelUpdateCheckTest::reloginDuringACheckShowsNoDialog()
{
    // A 1500 ms delay on the entry path keeps the check open long enough to re-login while it
    // runs.
    QVERIFY(m_demo.control({{QStringLiteral("path_delays"), QJsonObject{{kEntryPath, 1500}}}}));
    QAction *update = action("menu_check_update");
    update->trigger();
    // QPointer turns null once the checker is deleted, which lets the test see that relogin
    // destroyed it.
    QPointer<UpdateChecker> checker = m_panel->updateChecker();
    QVERIFY(checker);
    QSignalSpy completed(checker.data(), &UpdateChecker::completed);

    action("menu_relogin")->trigger();
    // Relogin ends the check synchronously: the checker is gone without ever reporting, the action
    // is back to its idle label and state, and no dialog appears.
    QVERIFY(checker.isNull());
    QCOMPARE(completed.size(), 0);
    QVERIFY(update->isEnabled());
    QCOMPARE(update->text(), QStringLiteral("检查更新"));
    QVERIFY(!resultDialog());

    // The demo service has answered the abandoned request by the time this check ends.
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    update->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(resultDialog(), 15000);
    // Still one dialog: the late answer to the abandoned request adds none.
    QCOMPARE(m_panel->findChildren<DialogDownload *>().size(), 1);
}

void PanelUpdateCheckTest::feedbackMenuOpensTheDialog()
{
    // The feedback dialog is a visible child of the panel; its cancel button closes it and deletes
    // it, which the QPointer then sees as null.
    action("menu_feedback")->trigger();
    QPointer<DialogFeedback> dialog = m_panel->findChild<DialogFeedback *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->parentWidget(), m_panel.get());
    dialog->findChild<QPushButton *>(QStringLiteral("cancel_button"))->click();
    QTRY_VERIFY(dialog.isNull());
}

WINDOW_TEST_MAIN(PanelUpdateCheckTest)
#include "tst_panelupdatecheck.moc"
