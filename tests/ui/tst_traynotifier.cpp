// The tray icon on a panel that hosts StatusNotifierItems over D-Bus, as KDE Plasma,
// waybar, LXQt and GNOME's AppIndicator extension do: the icon registers with the panel's
// watcher, the panel reads its menu and clicks its entries through com.canonical.dbusmenu,
// and the icon comes back when the panel restarts. The panel is played by notifierwatcher
// (its watcher) and by this test (its host's calls); runs through with-desktop-bus.sh.
#include "ui/mainpanel.h"
#include "ui/trayholder.h"

#include "log/eventlog.h"
#include "service/session.h"
#include "service/settings.h"
#include "support/testenvironment.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/openedurlrecorder.h"
#include "ui/support/panelprobe.h"
#include "ui/support/windowtestmain.h"
#include "ui/support/onenodesession.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDate>
#include <QGuiApplication>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {

const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

// A signed-in session with one node the service marks unusable, so that the switch entry
// ends in a message box instead of a connection.
void fillSession()
{
    fillOneNodeSession(false, QDate::currentDate().addDays(30).toString(QStringLiteral("yyyy-MM-dd")));
}

// The panel's watcher process and what it has reported so far.
class PanelWatcher
{
public:
    PanelWatcher()
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                m_lines.append(QString::fromUtf8(m_process.readLine()).trimmed());
        });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }

    // A panel coming up; it owns the watcher's name once isReady().
    bool start()
    {
        m_lines.clear();
        m_process.start(binDirectory() + QStringLiteral("/notifierwatcher"), QStringList());
        return m_process.waitForStarted();
    }

    // A panel going away (killed or restarting): the bus drops its name with the process.
    bool stop()
    {
        m_process.terminate();
        return m_process.waitForFinished(10000);
    }

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    bool isReady() const { return m_lines.contains(QStringLiteral("ready")); }

    // How long after this watcher owned its name `service` registered; -1 while it has not.
    int registeredAfterMs(const QString &service) const
    {
        for (const QString &line : m_lines) {
            const QStringList words = line.split(QLatin1Char(' '));
            if (words.size() == 3 && words.at(0) == QLatin1String("registered") && words.at(1) == service)
                return words.at(2).toInt();
        }
        return -1;
    }

    QStringList registered() const { return servicesAfter(QStringLiteral("registered")); }
    QStringList unregistered() const { return servicesAfter(QStringLiteral("unregistered")); }

private:
    QStringList servicesAfter(const QString &word) const
    {
        QStringList services;
        for (const QString &line : m_lines) {
            const QStringList words = line.split(QLatin1Char(' '));
            if (words.size() >= 2 && words.at(0) == word)
                services.append(words.at(1));
        }
        return services;
    }

    QProcess m_process;
    QStringList m_lines;
};

// A call as the panel makes it. The item answers from this very process (on a bus
// connection of its own), so the reply needs this thread's events: a blocking call would
// wait for itself.
QDBusMessage callItem(const QString &service, const QString &path, const QString &interface,
                      const QString &method, const QVariantList &arguments = QVariantList())
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 10000);
    // A call that never finishes comes back as an error reply, which the caller reports.
    if (!QTest::qWaitFor([&pending] { return pending.isFinished(); }, 11000))
        return call.createErrorReply(QDBusError::Timeout, QStringLiteral("no answer"));
    return pending.reply();
}

struct MenuEntry
{
    int id = 0;
    QString label;
    bool separator = false;
    bool visible = true;
    bool enabled = true;
};

// One (ia{sv}av) node of a dbusmenu layout; its children are appended to `entries`.
void readMenuNode(const QDBusArgument &node, QVector<MenuEntry> *entries, bool isRoot)
{
    MenuEntry entry;
    QVariantMap properties;
    node.beginStructure();
    node >> entry.id >> properties;
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        readMenuNode(child.variant().value<QDBusArgument>(), entries, false);
    }
    node.endArray();
    node.endStructure();
    if (isRoot)
        return;
    entry.label = properties.value(QStringLiteral("label")).toString();
    entry.separator = properties.value(QStringLiteral("type")).toString() == QLatin1String("separator");
    entry.visible = properties.value(QStringLiteral("visible"), true).toBool();
    entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    entries->append(entry);
}

// The item's menu as a panel shows it, from GetLayout on the path the item names.
QVector<MenuEntry> readMenu(const QString &service, const QString &menuPath)
{
    const QDBusMessage reply = callItem(service, menuPath, kMenuInterface, QStringLiteral("GetLayout"),
                                        {0, -1, QStringList()});
    QVector<MenuEntry> entries;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return entries;
    readMenuNode(reply.arguments().at(1).value<QDBusArgument>(), &entries, true);
    return entries;
}

// The visible entries in order, a separator as "-".
QStringList menuTexts(const QVector<MenuEntry> &entries)
{
    QStringList texts;
    for (const MenuEntry &entry : entries) {
        if (entry.visible)
            texts.append(entry.separator ? QStringLiteral("-") : entry.label);
    }
    return texts;
}

struct IconImage
{
    int width = 0;
    int height = 0;
    QByteArray argb;
};

// An a(iiay) array of ARGB32 images, as in IconPixmap and the tooltip.
QVector<IconImage> readImages(const QDBusArgument &argument)
{
    QVector<IconImage> images;
    argument.beginArray();
    while (!argument.atEnd()) {
        IconImage image;
        argument.beginStructure();
        argument >> image.width >> image.height >> image.argb;
        argument.endStructure();
        images.append(image);
    }
    argument.endArray();
    return images;
}

// The desktop's notification service (org.freedesktop.Notifications), played on a bus
// connection of its own: Qt's icon on such a panel sends its messages there.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice
    {
        QString summary;
        QString body;
    };

    bool start()
    {
        m_bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notifications")));
        return m_bus->isConnected()
            && m_bus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots)
            && m_bus->registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~NotificationService() override
    {
        if (m_bus)
            QDBusConnection::disconnectFromBus(m_bus->name());
    }

    const QVector<Notice> &notices() const { return m_notices; }

public slots:
    uint Notify(const QString &application, uint replaces, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(application) Q_UNUSED(replaces) Q_UNUSED(icon) Q_UNUSED(actions) Q_UNUSED(hints) Q_UNUSED(timeout)
        m_notices.append({summary, body});
        return uint(m_notices.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }

private:
    std::unique_ptr<QDBusConnection> m_bus;
    QVector<Notice> m_notices;
};

} // namespace

class TrayNotifierTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void iconRegistersWithItsPicture();
    void menuListsTheEntriesInOrder();
    void menuEntriesReachThePanel_data();
    void menuEntriesReachThePanel();
    void quitEntryTakesTheIconOffThePanel();
    void iconReturnsWhenThePanelRestarts();
    void closingWhileThePanelIsGoneMinimises();
    void givingUpIsNotifiedOnce();

private:
    QVariantMap itemProperties() const;
    QString menuPath() const;
    bool click(const QString &label);

    QTemporaryDir m_home;
    PanelWatcher m_watcher;
    std::unique_ptr<MainPanel> m_panel;
    std::unique_ptr<ModalAnswerer> m_answerer;
    std::unique_ptr<OpenedUrlRecorder> m_opened;
    // The bus name of the current panel's icon.
    QString m_service;
};

void TrayNotifierTest::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X display and a session bus: run through tests/ui/with-desktop-bus.sh");
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QVERIFY(initEventLog(m_home.filePath(QStringLiteral("logs"))));
    // Qt asks for a watcher once, when the first icon is made: the panel is there first,
    // as it is at a desktop login.
    QVERIFY(m_watcher.start());
    QTRY_VERIFY_WITH_TIMEOUT(m_watcher.isReady(), 10000);
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
}

void TrayNotifierTest::init()
{
    if (!m_watcher.isRunning()) {
        QVERIFY(m_watcher.start());
        QTRY_VERIFY_WITH_TIMEOUT(m_watcher.isReady(), 10000);
    }
    setSettingInt(QStringLiteral("lastNodeId"), 0);
    m_answerer = std::make_unique<ModalAnswerer>();
    m_opened = std::make_unique<OpenedUrlRecorder>();
    m_opened->takeOverUsualSchemes();
    fillSession();
    const QStringList before = m_watcher.registered();
    m_panel = std::make_unique<MainPanel>();
    m_panel->startSession();
    QVERIFY(m_panel->tray());
    QTRY_COMPARE_WITH_TIMEOUT(m_watcher.registered().size(), before.size() + 1, 10000);
    m_service = m_watcher.registered().constLast();
    QVERIFY(!before.contains(m_service));
}

void TrayNotifierTest::cleanup()
{
    m_panel.reset();
    m_answerer.reset();
    m_opened.reset();
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
    resetSession();
    // The icon leaves the panel with its session.
    if (m_watcher.isRunning())
        QTRY_VERIFY_WITH_TIMEOUT(m_watcher.unregistered().contains(m_service), 10000);
}

QVariantMap TrayNotifierTest::itemProperties() const
{
    const QDBusMessage reply = callItem(m_service, kItemPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("GetAll"), {kItemInterface});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariantMap();
    return qdbus_cast<QVariantMap>(reply.arguments().constFirst());
}

QString TrayNotifierTest::menuPath() const
{
    return itemProperties().value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
}

// Clicks the visible, enabled entry `label` as the panel does when the user picks it.
bool TrayNotifierTest::click(const QString &label)
{
    const QString path = menuPath();
    for (const MenuEntry &entry : readMenu(m_service, path)) {
        if (entry.label != label || !entry.visible || !entry.enabled)
            continue;
        const QDBusMessage reply = callItem(m_service, path, kMenuInterface, QStringLiteral("Event"),
                                            {entry.id, QStringLiteral("clicked"),
                                             QVariant::fromValue(QDBusVariant(0)), 0u});
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    return false;
}

void TrayNotifierTest::iconRegistersWithItsPicture()
{
    const QVariantMap item = itemProperties();
    QCOMPARE(item.value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    QVERIFY(!menuPath().isEmpty());

    // Without a themed icon name the panel can only show the pixels the item sends.
    const QVector<IconImage> images = readImages(item.value(QStringLiteral("IconPixmap")).value<QDBusArgument>());
    QVERIFY(!images.isEmpty());
    int largest = 0;
    for (const IconImage &image : images) {
        QCOMPARE(image.argb.size(), image.width * image.height * 4);
        largest = qMax(largest, image.width);
    }
    QVERIFY2(largest >= 22, qPrintable(QString::number(largest)));

    const QDBusArgument tip = item.value(QStringLiteral("ToolTip")).value<QDBusArgument>();
    QString iconName, title, text;
    tip.beginStructure();
    tip >> iconName;
    readImages(tip);
    tip >> title >> text;
    tip.endStructure();
    QCOMPARE(title, QStringLiteral("Brallenvox"));
}

void TrayNotifierTest::menuListsTheEntriesInOrder()
{
    const QString path = menuPath();
    const QStringList expected{QStringLiteral("连接"), QStringLiteral("-"), QStringLiteral("查看连接日志"),
                               QStringLiteral("-"), QStringLiteral("打开日志目录"), QStringLiteral("-"),
                               QStringLiteral("还原窗口~"), QStringLiteral("-"), QStringLiteral("退出~")};
    QCOMPARE(menuTexts(readMenu(m_service, path)), expected);

    // The panel shows the menu it reads when the user opens it: the switch entry follows
    // the connection.
    emit m_panel->connectionStatusChanged(true);
    QTRY_COMPARE(menuTexts(readMenu(m_service, path)).value(0), QStringLiteral("断开"));
    emit m_panel->connectionStatusChanged(false);
    QTRY_COMPARE(menuTexts(readMenu(m_service, path)), expected);
}

enum class Outcome { NodeUnusableBox, JournalShown, LogFolderOpened, PanelShown };
Q_DECLARE_METATYPE(Outcome)

void TrayNotifierTest::menuEntriesReachThePanel_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<Outcome>("outcome");
    QTest::newRow("switch") << QStringLiteral("连接") << Outcome::NodeUnusableBox;
    QTest::newRow("journal") << QStringLiteral("查看连接日志") << Outcome::JournalShown;
    QTest::newRow("log folder") << QStringLiteral("打开日志目录") << Outcome::LogFolderOpened;
    QTest::newRow("restore") << QStringLiteral("还原窗口~") << Outcome::PanelShown;
}

void TrayNotifierTest::menuEntriesReachThePanel()
{
    QFETCH(QString, entry);
    QFETCH(Outcome, outcome);
    QPointer<JournalWindow> journal = m_panel->tray()->journal();
    QVERIFY(journal && journal->isHidden());
    m_panel->hide();

    QVERIFY2(click(entry), qPrintable(entry));
    switch (outcome) {
    case Outcome::NodeUnusableBox:
        QTRY_COMPARE(m_answerer->answeredCount(), 1);
        QCOMPARE(m_answerer->last().text, QStringLiteral("当前节点不可用，请选择其他节点。"));
        break;
    case Outcome::JournalShown:
        QTRY_VERIFY(journal->isVisible());
        break;
    case Outcome::LogFolderOpened:
        QTRY_COMPARE(m_opened->urls().size(), 1);
        QCOMPARE(m_opened->urls().constFirst(), QUrl::fromLocalFile(logDirectory()));
        break;
    case Outcome::PanelShown:
        QTRY_VERIFY(m_panel->isVisible());
        break;
    }
}

void TrayNotifierTest::quitEntryTakesTheIconOffThePanel()
{
    // The panel would end the application here; this test only follows the icon.
    QVERIFY(disconnect(m_panel->tray(), &TrayHolder::action_quit, m_panel.get(), nullptr));
    QSignalSpy quit(m_panel->tray(), &TrayHolder::action_quit);
    QVERIFY(click(QStringLiteral("退出~")));
    QTRY_COMPARE(quit.count(), 1);
    // No stale icon stays on the panel while the client shuts down.
    QVERIFY(!m_panel->tray()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(m_watcher.unregistered().contains(m_service), 5000);
}

void TrayNotifierTest::iconReturnsWhenThePanelRestarts()
{
    QVERIFY(m_watcher.stop());
    QVERIFY(m_watcher.start());
    QTRY_VERIFY_WITH_TIMEOUT(m_watcher.isReady(), 10000);
    // The new panel learns of the icon only from the icon itself.
    QTRY_VERIFY_WITH_TIMEOUT(m_watcher.registeredAfterMs(m_service) >= 0, 2000);
    // The event log has Qt's messages, so the figure goes straight to the test's output.
    std::printf("INFO   : registered again %d ms after the restarted watcher owned its name\n",
                m_watcher.registeredAfterMs(m_service));
    std::fflush(stdout);

    // And it works there as before.
    QVERIFY(click(QStringLiteral("查看连接日志")));
    QTRY_VERIFY(m_panel->tray()->journal()->isVisible());
}

void TrayNotifierTest::closingWhileThePanelIsGoneMinimises()
{
    // With no panel to bring it back from, a hidden window would be out of reach.
    QVERIFY(m_watcher.stop());
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    m_panel->close();
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QVERIFY(m_answerer->last().text.contains(QStringLiteral("最小化")));
    QVERIFY(m_panel->isVisible());
    QVERIFY(m_panel->isMinimized());
}

// The engine gave up on a broken connection: the desktop shows the message once, beside
// the panel's own wording.
void TrayNotifierTest::givingUpIsNotifiedOnce()
{
    NotificationService notifications;
    QVERIFY(notifications.start());
    m_panel->hide();
    emit m_panel->engine()->recoveryFailed(QStringLiteral("no node carries traffic"));
    QTRY_COMPARE_WITH_TIMEOUT(notifications.notices().size(), 1, 10000);
    QCOMPARE(notifications.notices().constFirst().summary, QStringLiteral("连接中断"));
    QCOMPARE(notifications.notices().constFirst().body, QStringLiteral("线路不可用，已恢复原来的网络设置。"));
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("connection_status")), notifications.notices().constFirst().body);
    QCOMPARE(m_answerer->answeredCount(), 0);
}

WINDOW_TEST_MAIN(TrayNotifierTest)
#include "tst_traynotifier.moc"
