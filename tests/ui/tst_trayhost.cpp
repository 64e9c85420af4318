// The tray icon in a real notification area: clicks on the icon and on its menu entries,
// made like a person makes them (XTest through xdotool), reach the main panel and the
// connection log. Runs through with-tray-host.sh.
#include "ui/mainpanel.h"
#include "ui/trayholder.h"

#include "log/eventlog.h"
#include "service/session.h"
#include "service/settings.h"
#include "support/testenvironment.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowtestmain.h"
#include "ui/support/onenodesession.h"

#include <QAction>
#include <QDate>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// A signed-in session with one node the service marks unusable, so that the switch entry
// ends in a message box instead of a connection.
void fillSession()
{
    fillOneNodeSession(false, QDate::currentDate().addDays(30).toString(QStringLiteral("yyyy-MM-dd")));
}

bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

bool clickAt(const QPoint &point, int button, int repeat = 1)
{
    return xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
                    QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(repeat),
                    QStringLiteral("--delay"), QStringLiteral("60"), QString::number(button)});
}

// Where the launcher put the tray host.
QRect trayArea()
{
    const QStringList parts = qEnvironmentVariable("BRALLENVOX_TRAY_AREA").split(QLatin1Char(','));
    if (parts.size() != 4)
        return QRect();
    return QRect(parts.at(0).toInt(), parts.at(1).toInt(), parts.at(2).toInt(), parts.at(3).toInt());
}

QAction *menuEntry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class TrayHostTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void journalEntryOpensTheLog();
    void switchEntryReachesThePanel();
    void restoreEntryShowsTheHiddenPanel();
    void doubleClickShowsTheHiddenPanel();
    void windowsLoadNoOpenGlDriver();

private:
    // Opens the icon's menu with a right click and clicks the entry `text` in it.
    void chooseFromMenu(const QString &text);
    QPoint iconCentre() const { return m_panel->tray()->geometry().center(); }

    QTemporaryDir m_home;
    std::unique_ptr<MainPanel> m_panel;
    std::unique_ptr<ModalAnswerer> m_answerer;
};

void TrayHostTest::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
             "needs an X display with a tray host: run through tests/ui/with-tray-host.sh");
    QVERIFY2(trayArea().isValid(), "BRALLENVOX_TRAY_AREA names no x,y,width,height");
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QVERIFY(initEventLog(m_home.filePath(QStringLiteral("logs"))));
}

void TrayHostTest::init()
{
    setSettingInt(QStringLiteral("lastNodeId"), 0);
    m_answerer = std::make_unique<ModalAnswerer>();
    fillSession();
    m_panel = std::make_unique<MainPanel>();
    m_panel->startSession();
    QVERIFY(m_panel->tray());
    // Until the tray host has embedded the icon it sits at the screen's corner.
    QTRY_VERIFY_WITH_TIMEOUT(trayArea().contains(m_panel->tray()->geometry()), 10000);
}

void TrayHostTest::cleanup()
{
    m_panel.reset();
    m_answerer.reset();
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
    resetSession();
}

void TrayHostTest::chooseFromMenu(const QString &text)
{
    QMenu *menu = m_panel->tray()->contextMenu();
    QVERIFY(menu);
    QVERIFY(clickAt(iconCentre(), 3));
    QTRY_VERIFY(menu->isVisible());
    QAction *entry = menuEntry(menu, text);
    QVERIFY2(entry, qPrintable(text));
    QVERIFY(clickAt(menu->mapToGlobal(menu->actionGeometry(entry).center()), 1));
    QTRY_VERIFY(!menu->isVisible());
}

void TrayHostTest::journalEntryOpensTheLog()
{
    QPointer<JournalWindow> journal = m_panel->tray()->journal();
    QVERIFY(journal);
    QVERIFY(journal->isHidden());
    chooseFromMenu(QStringLiteral("查看连接日志"));
    QTRY_VERIFY(journal->isVisible());
}

void TrayHostTest::switchEntryReachesThePanel()
{
    chooseFromMenu(QStringLiteral("连接"));
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().text, QStringLiteral("当前节点不可用，请选择其他节点。"));
}

void TrayHostTest::restoreEntryShowsTheHiddenPanel()
{
    m_panel->hide();
    chooseFromMenu(QStringLiteral("还原窗口~"));
    QTRY_VERIFY(m_panel->isVisible());
}

void TrayHostTest::doubleClickShowsTheHiddenPanel()
{
    m_panel->hide();
    QVERIFY(clickAt(iconCentre(), 1, 2));
    QTRY_VERIFY(m_panel->isVisible());
}

// The panel and the log window are painted in software, as in the client: showing them on
// a real X server loads no vendor OpenGL library (libGLX_<vendor>) and no DRI driver.
void TrayHostTest::windowsLoadNoOpenGlDriver()
{
    QVERIFY(m_panel->isVisible());
    chooseFromMenu(QStringLiteral("查看连接日志"));
    QTRY_VERIFY(m_panel->tray()->journal()->isVisible());

    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray loaded = maps.readAll();
    QVERIFY(!loaded.isEmpty());
    QVERIFY2(!loaded.contains("/libGLX_"), "an OpenGL vendor library was loaded for the windows");
    QVERIFY2(!loaded.contains("_dri.so"), "a DRI driver was loaded for the windows");
}

WINDOW_TEST_MAIN(TrayHostTest)
#include "tst_trayhost.moc"
