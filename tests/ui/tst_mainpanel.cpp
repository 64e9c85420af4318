// The main panel's account side and node list, driven through its widgets with the
// session filled directly and the service played by a canned HTTP server.
#include "ui/mainpanel.h"
#include "ui/currentwindow.h"
#include "ui/loginwindow.h"
#include "ui/registerdialog.h"
#include "ui/trayholder.h"

#include "proxy/coreconfig.h"

#include "service/cannedhttpserver.h"
#include "service/session.h"
#include "service/settings.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/panelprobe.h"
#include "ui/support/windowfixture.h"
#include "support/eventlogreader.h"
#include "support/testenvironment.h"
#include "ui/support/windowtestmain.h"

#include <QAction>
#include <QComboBox>
#include <QDate>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>

#include <memory>

namespace {

// Base address for tests that run no canned server: fillSession uses it by default, and
// websiteOpensOnlyWebUrls makes it the only gateway entry.
const QString kNoServiceUrl = QStringLiteral("http://127.0.0.1:9/clients/");

// Builds one node record as the service sends it. isValid takes any JSON value so rows can try
// numbers, text and booleans. No remotePort member is set, so a test adds one only when it wants
// one. The English name defaults to "hk", which the list is expected to show as "HK".
QJsonObject node(int id, const QString &name, const QJsonValue &isValid, const QString &english = QStringLiteral("hk"))
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("servernameCN"), name},
            {QStringLiteral("servernameEN"), english}, {QStringLiteral("isValid"), isValid},
            {QStringLiteral("remoteAddr"), QStringLiteral("127.0.0.1")}, {QStringLiteral("password"), QStringLiteral("pw")}};
}

// Builds the user_info record. user_id is fixed at 7, and oneUserInfoRequestInFlight expects that
// value in its query. The level label text is also fixed, so only vip_level, period and name vary
// between tests.
QJsonObject user(const QJsonValue &vipLevel, const QString &period, const QString &name = QStringLiteral("alice@example.com"))
{
    return {{QStringLiteral("user_id"), 7}, {QStringLiteral("vip_level"), vipLevel},
            {QStringLiteral("name"), name}, {QStringLiteral("period"), period},
            {QStringLiteral("vip"), QStringLiteral("高级会员")}};
}

// Wraps nodes and user info in a reply with code 200. The same shape fills the session through
// applyLoginResult and serves as the canned getUserInfo body.
QJsonObject reply(const QJsonArray &nodes, const QJsonObject &userInfo)
{
    return {{QStringLiteral("code"), 200},
            {QStringLiteral("results"), QJsonObject{{QStringLiteral("ips"), nodes}, {QStringLiteral("user_info"), userInfo}}}};
}

// A signed-in session without a token, so that no user-info request goes out.
void fillSession(const QJsonArray &nodes, const QJsonObject &userInfo, const QString &apiBase = kNoServiceUrl)
{
    // Clearing first means a token left by an earlier test cannot survive, which keeps the promise
    // above that no user-info request goes out.
    resetSession();
    setApiBaseUrl(apiBase);
    applyLoginResult(reply(nodes, userInfo));
}

// Service text beside ours, as the panel isolates it.
QString isolated(const QString &text)
{
    // U+2068 and U+2069 open and close a first-strong isolate, so the direction of the enclosed
    // text cannot spill into the characters around it.
    return QChar(0x2068) + text + QChar(0x2069);
}

QString nodeItem(const QString &name, const QString &english, const QString &status)
{
    // The expected selector item is a leading space, the isolated Chinese name, " - ", the
    // isolated English name, " - ", then the status. For example, nodeItem("香港", "HK", "正常") gives
    // a space, isolate mark, 香港, pop mark, " - ", isolate mark, HK, pop mark, " - ", 正常.
    return QLatin1Char(' ') + isolated(name) + QStringLiteral(" - ") + isolated(english) + QStringLiteral(" - ") + status;
}

QString daysFromToday(int days)
{
    // Dates are relative to today, so the day counts expected in membershipRules stay right
    // whatever day the run happens on.
    return QDate::currentDate().addDays(days).toString(QStringLiteral("yyyy-MM-dd"));
}

} // namespace

// Each test starts from a panel built with nobody signed in. The test fills the session directly,
// then openPanel starts it. Modal boxes are answered and recorded by m_answerer, and URLs the
// panel opens are recorded by m_opened. Both are checked afterwards.
class MainPanelTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void membershipRules_data();
    void membershipRules();
    void brokenUserRecordWarns();

    void userNameTooltipShowsTheTextAsItCame_data();
    void userNameTooltipShowsTheTextAsItCame();

    void nodeList();
    void nodeNamesCannotReorderOurText_data();
    void nodeNamesCannotReorderOurText();
    void lastNodeIsRememberedAboveLevelOne_data();
    void lastNodeIsRememberedAboveLevelOne();
    void unusableNodeIsRefused();
    void listAndConnectCheckAgreeOnUsable_data();
    void listAndConnectCheckAgreeOnUsable();

    void oneUserInfoRequestInFlight();
    void invalidTokenSignsOut();
    void reloginHidesPanelAndRemovesTray();
    void sessionWithoutTokenRegistersBeforeBuying();
    void refusalHeardByEveryClientSignsOutOnce();

    void closingWithoutTrayMinimises();
    void trayDrivesThePanel();
    void aboutBox();
    void websiteOpensOnlyWebUrls_data();
    void websiteOpensOnlyWebUrls();

private:
    // Starts the session on the panel built in init and hands back a raw pointer; m_panel keeps
    // ownership.
    MainPanel *openPanel();
    QComboBox *selector() const { return m_panel->findChild<QComboBox *>(QStringLiteral("node_selector")); }
    QString text(const char *objectName) const { return widgetText(m_panel.get(), QString::fromLatin1(objectName)); }

    // Temporary home the whole run is isolated into. trayDrivesThePanel reads events from its logs
    // folder, and listAndConnectCheckAgreeOnUsable points the core path into it.
    QTemporaryDir m_home;
    std::unique_ptr<MainPanel> m_panel;
    std::unique_ptr<ModalAnswerer> m_answerer;
    // Lives for the whole run, so init clears it and each test counts only the URLs it opened
    // itself.
    OpenedUrlRecorder m_opened;
};

void MainPanelTest::initTestCase()
{
    // Without a usable temporary directory nothing can be isolated, so the run stops here.
    QVERIFY(m_home.isValid());
    QVERIFY(isolateWithEventLog(m_home));
    m_opened.takeOverUsualSchemes();
}

void MainPanelTest::init()
{
    // A node id remembered by an earlier test would otherwise preselect a node.
    // unusableNodeIsRefused also relies on this staying 0 after a refused click.
    setSettingInt(QStringLiteral("lastNodeId"), 0);
    // A fresh answerer per test makes answeredCount start from zero.
    m_answerer = std::make_unique<ModalAnswerer>();
    m_opened.clear();
    // Built before anybody signs in, as at start-up.
    resetSession();
    m_panel = std::make_unique<MainPanel>();
}

void MainPanelTest::cleanup()
{
    m_panel.reset();
    m_answerer.reset();
    // Removes windows left by the test, such as the login window or a registration dialog, so the
    // next test starts with none. The list is returned by value, so deleting while looping does
    // not disturb it.
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
    // Clears the session this test filled, so nothing from it carries into the next test.
    resetSession();
}

MainPanel *MainPanelTest::openPanel()
{
    m_panel->startSession();
    return m_panel.get();
}

void MainPanelTest::membershipRules_data()
{
    QTest::addColumn<QJsonValue>("vipLevel");
    QTest::addColumn<QString>("period");
    QTest::addColumn<QString>("charge");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("endDay");
    QTest::addColumn<QString>("aliveDays");
    QTest::addColumn<bool>("warningColour");

    const QString buy = QStringLiteral("开通会员");
    const QString renew = QStringLiteral("续费会员");
    const QString join = QStringLiteral("开通会员，即可使用更多线路。");
    const QString ending = QStringLiteral("会员即将到期，续费后到期时间自动顺延。");
    const QString ended = QStringLiteral("会员已到期，续费后即可恢复全部线路。");
    const QString dash = QStringLiteral("—");

    // With level 3, 6 days left gives no hint and the plain colour, while 5 days gives the ending
    // hint and the warning colour. The switch therefore lies between 6 and 5 days.
    QTest::newRow("member, 30 days") << QJsonValue(3) << daysFromToday(30) << renew << QString() << daysFromToday(30) << "30天" << false;
    QTest::newRow("member, 6 days") << QJsonValue(3) << daysFromToday(6) << renew << QString() << daysFromToday(6) << "6天" << false;
    QTest::newRow("member, 5 days") << QJsonValue(3) << daysFromToday(5) << renew << ending << daysFromToday(5) << "5天" << true;
    QTest::newRow("member, 1 day") << QJsonValue(3) << daysFromToday(1) << renew << ending << daysFromToday(1) << "1天" << true;
    // On the end day itself, the days field shows a dash and the ended hint appears, with no
    // warning colour.
    QTest::newRow("member, ends today") << QJsonValue(3) << daysFromToday(0) << renew << ended << daysFromToday(0) << dash << false;
    QTest::newRow("member, ended") << QJsonValue(4) << daysFromToday(-3) << renew << ended << daysFromToday(-3) << dash << false;
    // Any period text containing 2099, full date or not, shows the long-term text as end day and a
    // dash for days left.
    QTest::newRow("member, long term") << QJsonValue(3) << "2099-12-31" << renew << QString() << "长期" << dash << false;
    QTest::newRow("member, any 2099 text") << QJsonValue(3) << "2099" << renew << QString() << "长期" << dash << false;
    // An end date that cannot be read is shown as it came and treated as already ended.
    QTest::newRow("member, unreadable end") << QJsonValue(3) << "soon" << renew << ended << "soon" << dash << false;
    // Levels below 3 get the buy text and the join hint whatever the days, but the warning colour
    // still follows days left: 3 days turns it on.
    QTest::newRow("level 2, 3 days") << QJsonValue(2) << daysFromToday(3) << buy << join << daysFromToday(3) << "3天" << true;
    QTest::newRow("level 1, ended") << QJsonValue(1) << daysFromToday(-1) << buy << join << daysFromToday(-1) << dash << false;
    // A level sent as the text "3" counts as member, while text that is not a number counts as
    // below member.
    QTest::newRow("level as text") << QJsonValue(QStringLiteral("3")) << daysFromToday(40) << renew << QString() << daysFromToday(40) << "40天" << false;
    QTest::newRow("level not a number") << QJsonValue(QStringLiteral("gold")) << daysFromToday(40) << buy << join << daysFromToday(40) << "40天" << false;
}

void MainPanelTest::membershipRules()
{
    QFETCH(QJsonValue, vipLevel);
    QFETCH(QString, period);
    QFETCH(QString, charge);
    QFETCH(QString, hint);
    QFETCH(QString, endDay);
    QFETCH(QString, aliveDays);
    QFETCH(bool, warningColour);

    // Two usable nodes are listed, so every row expects the site count to read 2.
    fillSession({node(1, QStringLiteral("香港"), 1), node(2, QStringLiteral("日本"), 1)}, user(vipLevel, period));
    openPanel();
    // None of these records may raise a box; only the broken record in brokenUserRecordWarns does.
    QCOMPARE(m_answerer->answeredCount(), 0);

    QCOMPARE(text("show_user_name"), QStringLiteral("alice@example.com"));
    QCOMPARE(m_panel->findChild<QLabel *>("show_user_name")->toolTip(), QStringLiteral("alice@example.com"));
    QCOMPARE(text("show_user_level"), QStringLiteral("高级会员"));
    QCOMPARE(text("charge_button"), charge);
    auto *hintLabel = m_panel->findChild<QLabel *>("membership_hint");
    // The hint label is hidden exactly when the row expects no hint.
    QCOMPARE(hintLabel->isVisible(), !hint.isEmpty());
    if (!hint.isEmpty())
        QCOMPARE(hintLabel->text(), hint);
    QCOMPARE(text("show_end_day"), endDay);
    QCOMPARE(text("show_alive_days"), aliveDays);
    // Only rows with 1 to 5 days left, at any level, expect the orange style; all others expect an
    // empty style sheet.
    QCOMPARE(m_panel->findChild<QLabel *>("show_alive_days")->styleSheet(),
             warningColour ? QStringLiteral("color: #C45C00;") : QString());
    QCOMPARE(text("show_alive_sites"), QStringLiteral("2"));
}

void MainPanelTest::brokenUserRecordWarns()
{
    // A record with vip_level 0 is treated as broken, and its name bob is used to prove it is
    // never shown.
    fillSession({node(1, QStringLiteral("香港"), 1)}, user(0, daysFromToday(3), QStringLiteral("bob")));
    openPanel();
    // QTRY, because the warning box may come after startSession has returned.
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("用户数据错误，请重新登录。"));
    // The sidebar keeps what it showed.
    QVERIFY(text("show_user_name") != QStringLiteral("bob"));
    // Nothing from the broken record reaches the node list either.
    QCOMPARE(selector()->count(), 0);
}

void MainPanelTest::userNameTooltipShowsTheTextAsItCame_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("address") << "alice@example.com";
    // Markup, an image tag and an entity with a line break must all come back as the same literal
    // characters.
    QTest::newRow("bold markup") << "<b>x</b>";
    QTest::newRow("image") << "<img src=\"file:///etc/hostname\">";
    QTest::newRow("entity and line break") << "a &amp; b\n<i>c</i>";
}

void MainPanelTest::userNameTooltipShowsTheTextAsItCame()
{
    QFETCH(QString, name);
    fillSession({node(1, QStringLiteral("香港"), 1)}, user(3, daysFromToday(9), name));
    openPanel();
    auto *label = m_panel->findChild<QLabel *>("show_user_name");
    // Plain text format keeps the label from reading the name as markup.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), name);

    // What the tooltip shows, read the way a tooltip reads it.
    const QString tip = label->toolTip();
    // Qt::mightBeRichText is how a tooltip chooses between HTML and plain text. Reading the tip
    // the same way shows whether markup in the name would be rendered rather than shown.
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    QCOMPARE(shown.toPlainText(), name);
    // An image element would make the tooltip load the named file, so none may survive into the
    // rendered document.
    QVERIFY(!shown.toHtml().contains(QStringLiteral("<img")));
}

void MainPanelTest::nodeNamesCannotReorderOurText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("held"); // what the isolate around the name holds
    QTest::newRow("plain") << "香港" << "香港";
    QTest::newRow("right-to-left override") << "\u202E香港" << "\u202E香港";
    QTest::newRow("right-to-left embedding") << "\u202B香港" << "\u202B香港";
    QTest::newRow("right-to-left letters") << "\u05E9\u05DC\u05D5\u05DD" << "\u05E9\u05DC\u05D5\u05DD";
    // A name opening with its own U+2069 cannot close the panel's isolate early: the stray mark is
    // dropped and the rest is kept.
    QTest::newRow("override after an own terminator") << "\u2069\u202E香港" << "\u202E香港";
    // An isolate the name opens but never closes (U+2067) is dropped, so it cannot swallow the
    // text after the name.
    QTest::newRow("isolate left open") << "\u2067\u202E香港" << "\u202E香港";
    // A paragraph separator would end the isolate's paragraph, so it is expected as a plain space.
    QTest::newRow("override after a paragraph break") << "香\u2029\u202E港" << "香 \u202E港";
}

void MainPanelTest::nodeNamesCannotReorderOurText()
{
    QFETCH(QString, name);
    QFETCH(QString, held);
    fillSession({node(1, name, 1)}, user(3, daysFromToday(9)));
    openPanel();
    const QString item = selector()->itemText(0);
    QCOMPARE(item, nodeItem(held, QStringLiteral("HK"), QStringLiteral("正常")));

    // Laid out as the list draws it: our own characters keep their order from left to
    // right, and the name stays left of them.
    QTextLayout layout(item, selector()->font());
    QTextOption option;
    // A fixed left-to-right base direction matches how the list draws its items.
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    // The first U+2069 ends the name's isolate. The held names contain no U+2069, so this is
    // always the name's end.
    const int nameEnd = item.indexOf(QChar(0x2069));
    QList<qreal> ours;
    // Spaces and format characters such as the isolate marks are skipped, so only visible
    // characters after the name are measured.
    for (int index = nameEnd + 1; index < item.size(); ++index) {
        const QChar character = item.at(index);
        if (!character.isSpace() && character.category() != QChar::Other_Format)
            ours << line.cursorToX(index);
    }
    QCOMPARE(ours.size(), 6); // "-", "HK" in its own isolate, "-", "正常"
    // Strictly growing x positions mean these characters are drawn left to right in their stored
    // order.
    for (int index = 1; index < ours.size(); ++index)
        QVERIFY2(ours.at(index - 1) < ours.at(index), qPrintable(QString::number(index)));
    // Index 0 is the leading space and index 1 the opening isolate mark, so the name starts at 2.
    // Each of its characters must sit left of our first dash.
    for (int index = 2; index < nameEnd; ++index)
        QVERIFY(line.cursorToX(index) < ours.first());
}

void MainPanelTest::nodeList()
{
    // A record without a Chinese name member is left out of the list: six records come in and five
    // items are expected.
    QJsonObject nameless = node(9, QString(), 1);
    nameless.remove(QStringLiteral("servernameCN"));
    // isValid arrives as "1", "yes", 0.0, 1.0 and -1. Only "1" and 1.0 are expected to show as
    // usable. Two records share id 4.
    fillSession({nameless, node(4, QStringLiteral("香港"), QStringLiteral("1"), QStringLiteral("hk-a")),
                 node(5, QStringLiteral("日本"), QStringLiteral("yes"), QStringLiteral("jp")),
                 node(6, QStringLiteral("美国"), 0.0, QStringLiteral("us")),
                 node(4, QStringLiteral("香港二"), 1.0, QStringLiteral("hk-b")),
                 node(8, QStringLiteral("新加坡"), -1, QStringLiteral("sg"))},
                user(3, daysFromToday(30)));
    openPanel();

    QComboBox *list = selector();
    QStringList texts;
    for (int index = 0; index < list->count(); ++index) {
        texts << list->itemText(index);
        // Every item carries the same 400 by 36 size hint.
        QCOMPARE(list->itemData(index, Qt::SizeHintRole).toSize(), QSize(400, 36));
    }
    QCOMPARE(texts, (QStringList{nodeItem("香港", "HK-A", "正常"), nodeItem("日本", "JP", "无法连接"),
                                 nodeItem("美国", "US", "无法连接"), nodeItem("香港二", "HK-B", "正常"),
                                 nodeItem("新加坡", "SG", "无法连接")}));
    // Item data holds the node id, which selection looks up and stores.
    QCOMPARE(list->itemData(0).toInt(), 4);
    // With lastNodeId 0 from init, the first item is current.
    QCOMPARE(list->currentIndex(), 0);
    // The site count covers all six records, the nameless and unusable ones included.
    QCOMPARE(text("show_alive_sites"), QStringLiteral("6"));

    // Either item with id 4 resolves to the first node with that id.
    list->setCurrentIndex(3);
    QCOMPARE(settingInt(QStringLiteral("lastNodeId")), 4);
    QCOMPARE(m_panel->currentNode().chineseName, QStringLiteral("香港"));
    // Choosing a node must not start a connection by itself.
    QCOMPARE(m_panel->engine()->state(), ProxyHelper::Disconnected);

    // Selecting while disconnected only remembers the choice.
    list->setCurrentIndex(4);
    QCOMPARE(settingInt(QStringLiteral("lastNodeId")), 8);
    QCOMPARE(m_panel->engine()->state(), ProxyHelper::Disconnected);
    QCOMPARE(m_answerer->answeredCount(), 0);
}

void MainPanelTest::lastNodeIsRememberedAboveLevelOne_data()
{
    QTest::addColumn<int>("vipLevel");
    QTest::addColumn<int>("preselected");
    QTest::addColumn<int>("storedAfterSelection");
    // At level 1 the stored id 2 is ignored (index 0 preselected), and choosing index 2 does not
    // store its id, so 2 remains. At levels 2 and 3 the remembered node is preselected at index 1,
    // and id 3 is stored after the choice.
    QTest::newRow("level 1") << 1 << 0 << 2;
    QTest::newRow("level 2") << 2 << 1 << 3;
    QTest::newRow("member") << 3 << 1 << 3;
}

void MainPanelTest::lastNodeIsRememberedAboveLevelOne()
{
    QFETCH(int, vipLevel);
    QFETCH(int, preselected);
    QFETCH(int, storedAfterSelection);

    setSettingInt(QStringLiteral("lastNodeId"), 2);
    fillSession({node(1, QStringLiteral("香港"), 1), node(2, QStringLiteral("日本"), 1), node(3, QStringLiteral("美国"), 1)},
                user(vipLevel, daysFromToday(10)));
    openPanel();
    QCOMPARE(selector()->currentIndex(), preselected);

    selector()->setCurrentIndex(2);
    QCOMPARE(settingInt(QStringLiteral("lastNodeId")), storedAfterSelection);
}

void MainPanelTest::unusableNodeIsRefused()
{
    // The preselected first node has isValid "yes", which is not usable, so the click below must
    // be refused.
    fillSession({node(1, QStringLiteral("香港"), QStringLiteral("yes")), node(2, QStringLiteral("日本"), 0)},
                user(3, daysFromToday(10)));
    openPanel();
    // The spy starts after openPanel, so only state changes caused by the click count.
    QSignalSpy states(m_panel->engine(), &ProxyHelper::stateChanged);
    QTest::mouseClick(m_panel->findChild<QPushButton *>("service_button"), Qt::LeftButton);
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("当前节点不可用，请选择其他节点。"));
    QCOMPARE(states.size(), 0);
    // A refused node is not remembered as the last one.
    QCOMPARE(settingInt(QStringLiteral("lastNodeId")), 0);
}

void MainPanelTest::listAndConnectCheckAgreeOnUsable_data()
{
    QTest::addColumn<QJsonValue>("isValid");
    QTest::addColumn<QJsonValue>("remotePort"); // undefined: no member, so 443
    QTest::addColumn<bool>("usable");
    const QJsonValue noPort(QJsonValue::Undefined);
    // Only isValid 1 or "1" is usable. The port may be missing, a number, or numeric text, but 0,
    // -1, 70000 and "x" make the node unusable.
    QTest::newRow("isValid 1") << QJsonValue(1) << noPort << true;
    QTest::newRow("isValid 0") << QJsonValue(0) << noPort << false;
    QTest::newRow("isValid 0.5") << QJsonValue(0.5) << noPort << false;
    QTest::newRow("isValid \"1\"") << QJsonValue(QStringLiteral("1")) << noPort << true;
    QTest::newRow("isValid true") << QJsonValue(true) << noPort << false;
    QTest::newRow("port 443") << QJsonValue(1) << QJsonValue(443) << true;
    QTest::newRow("port \"443\"") << QJsonValue(1) << QJsonValue(QStringLiteral("443")) << true;
    QTest::newRow("port \"x\"") << QJsonValue(1) << QJsonValue(QStringLiteral("x")) << false;
    QTest::newRow("port 70000") << QJsonValue(1) << QJsonValue(70000) << false;
    QTest::newRow("port -1") << QJsonValue(1) << QJsonValue(-1) << false;
    QTest::newRow("port 0") << QJsonValue(1) << QJsonValue(0) << false;
}

void MainPanelTest::listAndConnectCheckAgreeOnUsable()
{
    QFETCH(QJsonValue, isValid);
    QFETCH(QJsonValue, remotePort);
    QFETCH(bool, usable);

    QJsonObject tested = node(1, QStringLiteral("香港"), isValid);
    if (!remotePort.isUndefined())
        tested.insert(QStringLiteral("remotePort"), remotePort);
    fillSession({tested}, user(3, daysFromToday(10)));
    // No core to start: a node the panel hands over ends at the engine's core check.
    ProxyHelper::Options options;
    options.corePath = m_home.filePath(QStringLiteral("no-core/sing-box"));
    // The new panel replaces the one from init, which the assignment destroys. Its core path names
    // a file the temporary home does not contain.
    m_panel = std::make_unique<MainPanel>(options);
    openPanel();

    QCOMPARE(selector()->itemText(0), nodeItem("香港", "HK", usable ? "正常" : "无法连接"));

    QSignalSpy states(m_panel->engine(), &ProxyHelper::stateChanged);
    QTest::mouseClick(m_panel->findChild<QPushButton *>("service_button"), Qt::LeftButton);
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    if (usable) {
        // Handed over, and the engine takes the node: only the missing core stops it.
        QCOMPARE(m_answerer->last().title, QStringLiteral("连接失败"));
        // The incomplete-node message must not appear, which shows the engine accepted the node's
        // address, port and credentials.
        QVERIFY(m_answerer->last().text != QStringLiteral("节点地址、端口或凭据不完整。请刷新节点列表。"));
        QCOMPARE(m_panel->engine()->state(), ProxyHelper::Failed);
    } else {
        QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
        QCOMPARE(m_answerer->last().text, QStringLiteral("当前节点不可用，请选择其他节点。"));
        QCOMPARE(states.size(), 0);
    }

    // The core carries exactly the listed nodes that are usable.
    const QJsonObject chosen = node(2, QStringLiteral("日本"), 1);
    QStringList tags;
    QString error;
    QVERIFY(!CoreConfig::build(Node::fromJson(chosen), {Node::fromJson(tested)}, 54392, QStringLiteral("127.0.0.1:9090"), QStringLiteral("s"), false,
                               QString(), &error, &tags).isEmpty());
    QCOMPARE(tags.contains(QStringLiteral("node-1")), usable);
}

void MainPanelTest::oneUserInfoRequestInFlight()
{
    CannedHttpServer server;
    QVERIFY(server.start());
    const QString path = QStringLiteral("/clients/app/getUserInfo");
    const QJsonArray nodes{node(1, QStringLiteral("香港"), 1)};
    // Three answers are queued, each with a different name, so a third request would show up as
    // the name third.
    server.enqueue(path, CannedAnswer::json(QJsonDocument(reply(nodes, user(3, daysFromToday(9), QStringLiteral("first")))).toJson()));
    server.enqueue(path, CannedAnswer::json(QJsonDocument(reply(nodes, user(3, daysFromToday(9), QStringLiteral("second")))).toJson()));
    server.enqueue(path, CannedAnswer::json(QJsonDocument(reply(nodes, user(3, daysFromToday(9), QStringLiteral("third")))).toJson()));

    fillSession(nodes, user(3, daysFromToday(9)), server.url(QStringLiteral("/clients/")));
    // With a token, starting the session sends a getUserInfo request.
    setToken(QStringLiteral("t-1"));
    openPanel();
    // Two more starts follow while the first request is out. Only one further request may result,
    // so the name ends as second.
    m_panel->startSession();
    m_panel->startSession();

    QTRY_COMPARE(text("show_user_name"), QStringLiteral("second"));
    QTest::qWait(300); // no third request may follow
    QCOMPARE(server.requestsFor(path).size(), 2);
    // The first request asks for user_id 7, taken from user().
    QCOMPARE(server.requestsFor(path).first().target, QByteArrayLiteral("/clients/app/getUserInfo?user_id=7"));
    QCOMPARE(text("show_user_name"), QStringLiteral("second"));
}

void MainPanelTest::invalidTokenSignsOut()
{
    CannedHttpServer server;
    QVERIFY(server.start());
    // With these two answers queued, one for getUserInfo and one for refreshToken, the panel must
    // end signed out.
    server.enqueue(QStringLiteral("/clients/app/getUserInfo"), CannedAnswer::json(R"({"code": 4004})"));
    server.enqueue(QStringLiteral("/clients/app/refreshToken"), CannedAnswer::json(R"({"code": 4005, "message": "expired"})"));

    fillSession({node(1, QStringLiteral("香港"), 1)}, user(3, daysFromToday(9)), server.url(QStringLiteral("/clients/")));
    setToken(QStringLiteral("t-old"));
    setRefreshToken(QStringLiteral("r-old"));
    openPanel();

    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
    // The text is matched exactly, including the doubled full stop, tab and two line breaks.
    QCOMPARE(m_answerer->last().text, QStringLiteral("您长时间未操作，请重新登录。。\t\n\n"));
    QTRY_VERIFY(m_panel->loginWindow() && m_panel->loginWindow()->isVisible());
    QVERIFY(!m_panel->isVisible());
    // QTRY, because the tray goes away after the login window shows.
    QTRY_VERIFY(!m_panel->tray());
}

void MainPanelTest::refusalHeardByEveryClientSignsOutOnce()
{
    fillSession({node(1, QStringLiteral("香港"), 1)}, user(3, daysFromToday(9)));
    openPanel();
    // Two clients hear the refusal one after the other: the second while the first one's
    // box is open.
    QTimer::singleShot(0, m_panel.get(), &MainPanel::reloginForTokenInvalid);
    QTimer::singleShot(0, m_panel.get(), &MainPanel::reloginForTokenInvalid);
    QTRY_VERIFY(m_panel->loginWindow() && m_panel->loginWindow()->isVisible());
    // A third one, late, once the login window is back.
    m_panel->reloginForTokenInvalid();
    // Three refusals raise a single box.
    QCOMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().text, QStringLiteral("您长时间未操作，请重新登录。。\t\n\n"));
    QVERIFY(!m_panel->isVisible());
}

void MainPanelTest::reloginHidesPanelAndRemovesTray()
{
    fillSession({node(1, QStringLiteral("香港"), 1)}, user(3, daysFromToday(9)));
    openPanel();
    QVERIFY(m_panel->tray());
    auto *update = m_panel->findChild<QAction *>("menu_check_update");
    // Leaves the update action in a busy state, so the sign-out can be seen restoring it.
    update->setEnabled(false);
    update->setText(QStringLiteral("正在检查…"));

    // While signed in, the panel is the current window and closing it does not quit.
    QCOMPARE(CurrentWindow::instance()->window(), m_panel.get());
    QVERIFY(!CurrentWindow::instance()->closingQuits());

    m_panel->findChild<QAction *>("menu_relogin")->trigger();
    QVERIFY(!m_panel->isVisible());
    QVERIFY(m_panel->loginWindow() && m_panel->loginWindow()->isVisible());
    // Signed out, the login window is the one a second start raises, and closing it quits.
    QCOMPARE(CurrentWindow::instance()->window(), m_panel->loginWindow());
    QVERIFY(CurrentWindow::instance()->closingQuits());
    QTRY_VERIFY(!m_panel->tray());
    QVERIFY(update->isEnabled());
    QCOMPARE(update->text(), QStringLiteral("检查更新"));
    // The status chip is reset to the not-connected text.
    QCOMPARE(text("status_chip"), QStringLiteral("未连接"));

    // Signing in again reuses the panel and brings a new tray.
    applyLoginResult(reply({node(1, QStringLiteral("香港"), 1)}, user(3, daysFromToday(9))));
    m_panel->startSession();
    QVERIFY(m_panel->isVisible());
    QVERIFY(m_panel->tray());
    // The login window goes away after the panel shows, hence QTRY.
    QTRY_VERIFY(!m_panel->loginWindow());
}

// The session here has no token: buying goes through registration in the login window,
// which is current meanwhile; leaving the registration brings the panel back.
void MainPanelTest::sessionWithoutTokenRegistersBeforeBuying()
{
    fillSession({node(1, QStringLiteral("香港"), 1)}, user(1, daysFromToday(9)));
    openPanel();
    // The spy starts after openPanel, so it counts only changes caused by the buy click.
    QSignalSpy current(CurrentWindow::instance(), &CurrentWindow::currentWindowChanged);

    m_panel->findChild<QPushButton *>(QStringLiteral("charge_button"))->click();
    QVERIFY(!m_panel->isVisible());
    auto *login = qobject_cast<LoginWindow *>(m_panel->loginWindow());
    QVERIFY(login);
    QPointer<DialogRegister> dialog = login->findChild<DialogRegister *>();
    QVERIFY(dialog && dialog->isVisible());
    // Exactly one change, and it names the login window.
    QCOMPARE(current.count(), 1);
    QCOMPARE(current.last().at(0).value<QWidget *>(), login);
    QVERIFY(CurrentWindow::instance()->closingQuits());

    // The dialog's cannelButton leaves registration and brings the panel back.
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("cannelButton")), Qt::LeftButton);
    QVERIFY(m_panel->isVisible());
    QCOMPARE(current.count(), 2);
    QCOMPARE(current.last().at(0).value<QWidget *>(), m_panel.get());
    QVERIFY(!CurrentWindow::instance()->closingQuits());
    QTRY_VERIFY(!m_panel->loginWindow());
    // The dialog is deleted later; the QPointer turns null once that happens.
    QTRY_VERIFY(!dialog);
}

void MainPanelTest::closingWithoutTrayMinimises()
{
    // The test expects an environment with no system tray and fails in one that has it.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    fillSession({node(1, QStringLiteral("香港"), 1)}, user(3, daysFromToday(9)));
    openPanel();

    // With no tray, closing raises a notice and minimises the panel instead of hiding it.
    m_panel->close();
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("提示"));
    QVERIFY(m_answerer->last().text.contains(QStringLiteral("最小化")));
    QVERIFY(m_panel->isVisible());
    QVERIFY(m_panel->isMinimized());

    m_panel->showNormal();
    // A second close minimises again without any notice.
    m_panel->close();
    QVERIFY(m_panel->isVisible());
    QVERIFY(m_panel->isMinimized());
    QTest::qWait(200); // the notice is shown once only
    QCOMPARE(m_answerer->answeredCount(), 1);
}

void MainPanelTest::trayDrivesThePanel()
{
    // The only node is unusable, so a refusal box proves the tray switch went through the same
    // check as the button.
    fillSession({node(1, QStringLiteral("香港"), 0)}, user(3, daysFromToday(9)));
    openPanel();
    TrayHolder *tray = m_panel->tray();
    QVERIFY(tray);
    QCOMPARE(tray->switchAction()->text(), QStringLiteral("连接"));

    // The menu's switch entry goes through the button's slot.
    tray->switchAction()->trigger();
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().text, QStringLiteral("当前节点不可用，请选择其他节点。"));

    // Double-click brings a hidden panel back; middle-click toggles the core's log level.
    m_panel->hide();
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(m_panel->isVisible());
    // Counts the events already logged, so only those from the two clicks below are read.
    const int mark = readEvents(m_home.filePath(QStringLiteral("logs"))).size();
    emit tray->activated(QSystemTrayIcon::MiddleClick);
    // The first middle-click turns verbose logging on and the second turns it off, each logging
    // one change.
    emit tray->activated(QSystemTrayIcon::MiddleClick);
    const QList<QJsonObject> changes =
        eventsNamed(readEvents(m_home.filePath(QStringLiteral("logs"))).mid(mark), QStringLiteral("core_log_level_changed"));
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes.at(0).value(QStringLiteral("verbose")), QJsonValue(true));
    QCOMPARE(changes.at(1).value(QStringLiteral("verbose")), QJsonValue(false));

    // Quitting from the tray takes the icon away first. (The panel's quit stays out of
    // it: a quit with no event loop running would end the next modal box at once.)
    disconnect(tray, &TrayHolder::action_quit, m_panel.get(), nullptr);
    QSignalSpy quit(tray, &TrayHolder::action_quit);
    tray->trigger_action_quit();
    QCOMPARE(quit.size(), 1);
    // The icon is hidden once quit is triggered.
    QVERIFY(!tray->isVisible());
}

void MainPanelTest::aboutBox()
{
    fillSession({node(1, QStringLiteral("香港"), 1)}, user(3, daysFromToday(9)));
    openPanel();
    m_panel->findChild<QAction *>("menu_about")->trigger();
    // Checked without QTRY: the about box is raised and answered within trigger().
    QCOMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("关于"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("\n当前版本: Brallenvox  6.2.1\t\t\n"));
}

void MainPanelTest::websiteOpensOnlyWebUrls_data()
{
    QTest::addColumn<QString>("website");
    QTest::addColumn<bool>("opened");
    // Only http and https addresses without user info are opened; file, javascript and empty
    // values are not.
    QTest::newRow("https") << "https://www.example.com/" << true;
    QTest::newRow("http") << "http://127.0.0.1:8080/" << true;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("user info") << "https://user@www.example.com/" << false;
    QTest::newRow("empty") << "" << false;
}

void MainPanelTest::websiteOpensOnlyWebUrls()
{
    QFETCH(QString, website);
    QFETCH(bool, opened);
    fillSession({node(1, QStringLiteral("香港"), 1)}, user(3, daysFromToday(9)));
    // The gateway list keeps the no-service address, so only website_proxy changes between rows.
    applyEntryDocument({{QStringLiteral("api_gateway"), QJsonArray{kNoServiceUrl}}, {QStringLiteral("website_proxy"), website}});
    // The value is stored as given, even when it will not be opened.
    QCOMPARE(websiteProxy(), website);
    openPanel();
    m_panel->findChild<QAction *>("menu_go_web")->trigger();
    QCOMPARE(m_opened.urls().size(), opened ? 1 : 0);
    if (opened)
        QCOMPARE(m_opened.urls().first(), QUrl(website));
}

WINDOW_TEST_MAIN(MainPanelTest)
#include "tst_mainpanel.moc"
