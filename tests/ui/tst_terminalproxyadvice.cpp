// Desktops whose programs read no proxy settings store: how the client recognises them,
// the note it shows there once per user after connecting, and the shell lines its menu
// copies for a terminal. Connections run through the real core to local trojan servers,
// with the real proxy settings stores in a private home.
#include "ui/mainpanel.h"
#include "ui/terminalproxyadvice.h"

#include "proxy/desktopsession.h"
#include "proxy/enginetesting.h"
#include "proxy/proxysettingsfixture.h"
#include "proxy/systemproxy.h"
#include "service/session.h"
#include "service/settings.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"
#include "ui/support/modalanswerer.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Registering the enum as a metatype lets it serve as a QTest data column and be read back with
// QFETCH in recognisesDesktops.
Q_DECLARE_METATYPE(DesktopProxySettings)

namespace {

// boxesTitled tells the two kinds of box apart only by title: this one marks the desktop note, the
// next one the confirmation after copying.
const QString kNoteTitle = QStringLiteral("提示");
const QString kCopiedTitle = QStringLiteral("已复制");

void useDesktop(const QByteArray &currentDesktop, const QByteArray &sessionDesktop)
{
    qputenv("XDG_CURRENT_DESKTOP", currentDesktop);
    qputenv("XDG_SESSION_DESKTOP", sessionDesktop);
}

// Counts every box the answerer has seen since it was last cleared, so callers either clear it
// first or compare against a count taken beforehand, as connectAndCopy does with copies + 1.
int boxesTitled(const ModalAnswerer &answerer, const QString &title)
{
    int count = 0;
    for (const ModalAnswerer::Box &box : answerer.seen())
        count += box.title == title ? 1 : 0;
    return count;
}

// Looks the entry up by object name and yields nullptr when the panel has none, which
// menuCopiesTheLinesForTheEnginePort checks before triggering it.
QAction *copyAction(MainPanel *panel)
{
    return panel->findChild<QAction *>(QStringLiteral("menu_copy_terminal_proxy"));
}

} // namespace

class TerminalProxyAdviceTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void recognisesDesktops_data();
    void recognisesDesktops();
    void shellLinesForTheDefaultPort();
    void menuCopiesTheLinesForTheEnginePort();
    void noteShownOncePerUser_data();
    void noteShownOncePerUser();

private:
    // Builds a panel against the local node with a faked login; setsSystemProxy goes into its
    // options and decides whether a note can appear at all.
    std::unique_ptr<MainPanel> newPanel(bool setsSystemProxy);
    void connectAndCopy(MainPanel *panel);

    // m_home is the private home that both user directories and the proxy settings stores are
    // pointed at, so no test touches the real user's settings.
    QTemporaryDir m_home;
    LocalTestNode m_node;
    // m_port is picked once in initTestCase and reused by every panel newPanel builds.
    int m_port = 0;
    // One answerer serves the whole run, so boxes from earlier tests stay counted until a test
    // calls clear().
    std::unique_ptr<ModalAnswerer> m_answerer;
};

// User directories and proxy stores are isolated before the node starts and before any panel
// exists, so nothing is written outside m_home.
void TerminalProxyAdviceTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QVERIFY(isolateProxySettings(m_home.path()));
    QString error;
    QVERIFY2(m_node.start(&error, 1), qPrintable(error));
    useOnlyTestRoots(m_node.certificates());
    m_port = freeLocalPort();
    m_answerer = std::make_unique<ModalAnswerer>();
}

void TerminalProxyAdviceTest::cleanupTestCase()
{
    // Restores a plain GNOME desktop, because recognisesDesktops and noteShownOncePerUser change
    // both variables for the whole process.
    useDesktop("GNOME", "");
    resetSession();
}

// The rows fix the rules: names in the current list are split on colons, trimmed and matched
// case-insensitively; the first known name decides, so "XFCE:GNOME" gives None while "Foo:GNOME"
// skips Foo and gives Gnome; the session desktop counts only when the list names nothing known, so
// "sway" with "gnome" stays None.
void TerminalProxyAdviceTest::recognisesDesktops_data()
{
    QTest::addColumn<QString>("currentDesktop");
    QTest::addColumn<QString>("sessionDesktop");
    QTest::addColumn<DesktopProxySettings>("expected");

    const auto gnome = DesktopProxySettings::Gnome;
    const auto kde = DesktopProxySettings::Kde;
    const auto none = DesktopProxySettings::None;
    QTest::newRow("GNOME") << "GNOME" << "gnome" << gnome;
    QTest::newRow("Ubuntu") << "ubuntu:GNOME" << "ubuntu" << gnome;
    QTest::newRow("GNOME Flashback") << "GNOME-Flashback:GNOME" << "gnome-flashback-metacity" << gnome;
    QTest::newRow("Budgie") << "Budgie:GNOME" << "budgie-desktop" << gnome;
    QTest::newRow("Unity") << "Unity:Unity7:ubuntu" << "ubuntu" << gnome;
    QTest::newRow("Cinnamon") << "X-Cinnamon" << "cinnamon" << gnome;
    QTest::newRow("Pantheon") << "Pantheon" << "pantheon" << gnome;
    QTest::newRow("Deepin") << "Deepin" << "deepin" << gnome;
    QTest::newRow("KDE") << "KDE" << "KDE" << kde;
    QTest::newRow("kde lower case") << "kde" << "" << kde;
    QTest::newRow("Plasma session only") << "" << "plasma" << kde;
    QTest::newRow("XFCE") << "XFCE" << "xfce" << none;
    QTest::newRow("LXQt") << "LXQt" << "lxqt" << none;
    QTest::newRow("LXDE") << "LXDE" << "LXDE" << none;
    QTest::newRow("MATE") << "MATE" << "mate" << none;
    QTest::newRow("sway") << "sway" << "sway" << none;
    QTest::newRow("Hyprland") << "Hyprland" << "hyprland" << none;
    QTest::newRow("i3") << "i3" << "i3" << none;
    QTest::newRow("nothing set") << "" << "" << none;
    QTest::newRow("unknown name") << "Foo" << "" << none;
    QTest::newRow("unknown name, then GNOME") << "Foo:GNOME" << "" << gnome;
    QTest::newRow("first known name decides") << "XFCE:GNOME" << "" << none;
    QTest::newRow("session desktop when the list names none") << "Foo" << "gnome" << gnome;
    QTest::newRow("current desktop before the session's") << "sway" << "gnome" << none;
    QTest::newRow("blanks around names") << " KDE : GNOME " << "" << kde;
}

void TerminalProxyAdviceTest::recognisesDesktops()
{
    QFETCH(QString, currentDesktop);
    QFETCH(QString, sessionDesktop);
    QFETCH(DesktopProxySettings, expected);

    // First the pure function given both strings, then below the overload that reads the
    // environment once useDesktop has set it.
    QCOMPARE(desktopProxySettings(currentDesktop, sessionDesktop), expected);
    // The store the client writes follows the same decision: KDE's where programs read
    // it, GNOME's everywhere else.
    useDesktop(currentDesktop.toUtf8(), sessionDesktop.toUtf8());
    QCOMPARE(desktopProxySettings(), expected);
    // The store written is "kde" only for Kde; both Gnome and None fall back to "gnome".
    QCOMPARE(systemProxyStore(), expected == DesktopProxySettings::Kde ? QStringLiteral("kde") : QStringLiteral("gnome"));
}

void TerminalProxyAdviceTest::shellLinesForTheDefaultPort()
{
    // Uses the port of a default-constructed Options, which the expected text spells out; each
    // variable appears in lower and upper case, and all_proxy uses socks5h.
    QCOMPARE(TerminalProxyAdvice::shellLines(ProxyHelper::Options().localPort),
             QStringLiteral("export http_proxy=http://127.0.0.1:54392\n"
                            "export https_proxy=http://127.0.0.1:54392\n"
                            "export all_proxy=socks5h://127.0.0.1:54392\n"
                            "export no_proxy=localhost,127.0.0.1,::1\n"
                            "export HTTP_PROXY=http://127.0.0.1:54392\n"
                            "export HTTPS_PROXY=http://127.0.0.1:54392\n"
                            "export ALL_PROXY=socks5h://127.0.0.1:54392\n"
                            "export NO_PROXY=localhost,127.0.0.1,::1\n"));
}

void TerminalProxyAdviceTest::menuCopiesTheLinesForTheEnginePort()
{
    useDesktop("GNOME", "");
    m_answerer->clear();
    // Clearing the clipboard keeps an earlier copy from satisfying the comparison below.
    QGuiApplication::clipboard()->clear();
    ProxyHelper::Options options;
    options.localPort = 61234;
    MainPanel panel(options);
    QAction *action = copyAction(&panel);
    QVERIFY(action);
    QCOMPARE(action->text(), QStringLiteral("复制终端代理设置"));

    action->trigger();
    // Exactly one box, the confirmation, since the answerer was cleared and no session was started
    // on this panel.
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, kCopiedTitle);
    QCOMPARE(m_answerer->last().text, QStringLiteral("终端代理设置已复制到剪贴板，粘贴到终端中运行即可。"));
    const QString copied = QGuiApplication::clipboard()->text();
    QCOMPARE(copied, TerminalProxyAdvice::shellLines(61234));
    QVERIFY(copied.contains(QStringLiteral("export http_proxy=http://127.0.0.1:61234\n")));
    QVERIFY(!copied.contains(QStringLiteral("54392")));
}

std::unique_ptr<MainPanel> TerminalProxyAdviceTest::newPanel(bool setsSystemProxy)
{
    auto panel = std::make_unique<MainPanel>(localNodeOptions(m_node, m_port, setsSystemProxy));
    // The login result is applied before startSession, so the session it starts carries the local
    // node list and a user whose period runs far in the future.
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    const QJsonObject user{{QStringLiteral("user_id"), 1001}, {QStringLiteral("vip_level"), 3},
                           {QStringLiteral("name"), QStringLiteral("alice@example.com")},
                           {QStringLiteral("period"), QStringLiteral("2099-12-31")}};
    applyLoginResult({{QStringLiteral("results"),
                       QJsonObject{{QStringLiteral("ips"), m_node.nodes()}, {QStringLiteral("user_info"), user}}}});
    panel->startSession();
    return panel;
}

// Connects, copies the lines and disconnects. The copy's box comes through the same
// queue as the note, after it: once the copy is answered, a note would have been seen.
void TerminalProxyAdviceTest::connectAndCopy(MainPanel *panel)
{
    QMetaObject::invokeMethod(panel, "on_service_button_clicked");
    QTRY_COMPARE_WITH_TIMEOUT(panel->engine()->state(), ProxyHelper::Connected, 30000);
    const int copies = boxesTitled(*m_answerer, kCopiedTitle);
    copyAction(panel)->trigger();
    QTRY_COMPARE(boxesTitled(*m_answerer, kCopiedTitle), copies + 1);
    QMetaObject::invokeMethod(panel, "on_service_button_clicked");
    QTRY_COMPARE_WITH_TIMEOUT(panel->engine()->state(), ProxyHelper::Disconnected, 30000);
}

// A note is expected only where the desktop has no proxy store the client writes (XFCE, sway) and
// only when the client sets the system proxy.
void TerminalProxyAdviceTest::noteShownOncePerUser_data()
{
    QTest::addColumn<QByteArray>("currentDesktop");
    QTest::addColumn<bool>("setsSystemProxy");
    QTest::addColumn<int>("notes");

    QTest::newRow("XFCE") << QByteArray("XFCE") << true << 1;
    QTest::newRow("sway") << QByteArray("sway") << true << 1;
    QTest::newRow("GNOME") << QByteArray("GNOME") << true << 0;
    QTest::newRow("KDE") << QByteArray("KDE") << true << 0;
    // Nothing to explain when the client leaves the system proxy alone.
    QTest::newRow("XFCE, system proxy untouched") << QByteArray("XFCE") << false << 0;
}

void TerminalProxyAdviceTest::noteShownOncePerUser()
{
    QFETCH(QByteArray, currentDesktop);
    QFETCH(bool, setsSystemProxy);
    QFETCH(int, notes);

    // The session desktop is left empty so that the current desktop alone decides.
    useDesktop(currentDesktop, "");
    // Removing the key makes every row start as a user who has never seen the note.
    applicationSettings().remove(TerminalProxyAdvice::noteShownKey());
    m_answerer->clear();

    auto panel = newPanel(setsSystemProxy);
    connectAndCopy(panel.get());
    QCOMPARE(boxesTitled(*m_answerer, kNoteTitle), notes);
    if (notes > 0) {
        // With the answerer cleared and the note queued before the copy box, the first box seen is
        // the note.
        const ModalAnswerer::Box note = m_answerer->seen().first();
        QCOMPARE(note.title, kNoteTitle);
        QCOMPARE(note.text,
                 QStringLiteral("当前桌面没有供其他程序读取的系统代理设置，并非所有程序都会自动使用代理。\n\n"
                                "读取 GSettings 代理设置的程序会使用代理；按 http_proxy 等环境变量设置代理的程序"
                                "（例如终端中的命令）不会自动使用。\n\n"
                                "在菜单中选择“复制终端代理设置”，再粘贴到终端中运行，该终端中启动的程序即可使用代理。"));
    }
    // The key holds 1 once the note was shown and reads 0 where it never was, so it equals notes
    // in every row.
    QCOMPARE(settingInt(TerminalProxyAdvice::noteShownKey()), notes);

    // Again in the same run, and in the next run of the program (a new panel over the
    // same settings file): no second note.
    connectAndCopy(panel.get());
    // The old panel is destroyed and the settings synced before a new one is built, so the second
    // panel reads the flag as a later start of the program would.
    panel.reset();
    applicationSettings().sync();
    panel = newPanel(setsSystemProxy);
    connectAndCopy(panel.get());
    // Still the first count: neither the reconnect nor the new panel added a note.
    QCOMPARE(boxesTitled(*m_answerer, kNoteTitle), notes);
    panel.reset();
    resetSession();
}

QTEST_MAIN(TerminalProxyAdviceTest)
#include "tst_terminalproxyadvice.moc"
