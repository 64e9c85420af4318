// The purchase window driven through its widgets, with the service played by a canned
// HTTP server so that every answer (and its timing) is the test's choice.
#include "ui/pricelistwindow.h"

#include "service/cannedhttpserver.h"
#include "ui/mainpanel.h"
#include "service/session.h"
#include "service/settings.h"
#include "support/testenvironment.h"
#include "ui/plancard.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/openedurlrecorder.h"
#include "ui/support/windowtestmain.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

const QString kOrderPath = QStringLiteral("/clients/app/expressorder");
const QString kCheckPath = QStringLiteral("/clients/app/checkExpressOrderResult");
const QString kRefreshPath = QStringLiteral("/clients/app/refreshToken");
const QString kPayUrl = QStringLiteral("https://pay.example/checkout?order=A1");

const QString kBrowserPaymentText = QStringLiteral("支付将在浏览器中完成，付款后会员自动开通。");
const QString kOrderOpenText =
    QStringLiteral("已在浏览器中打开支付页面。付款完成后会员将自动开通，请保持此窗口打开。");
const QString kRejectedPaymentUrlText = QStringLiteral("支付链接无效，已阻止打开。请改用官网购买。");
const QString kPausedText = QStringLiteral("已暂停自动查询。如已完成支付，请点击“我已完成支付”。");
const QString kReloginText = QStringLiteral("您长时间未操作，请重新登录。。\t\n\n");

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject plan(int id, double price, int days, bool recommended = false)
{
    return {{QStringLiteral("brallenserviceID"), id}, {QStringLiteral("nameCN"), QStringLiteral("会员%1").arg(id)},
            {QStringLiteral("price"), price}, {QStringLiteral("duration"), days},
            {QStringLiteral("recommended"), recommended}};
}

const QJsonArray kMethods{QJsonObject{{QStringLiteral("id"), QStringLiteral("card")}, {QStringLiteral("label"), QStringLiteral("银行卡")}},
                          QJsonObject{{QStringLiteral("id"), QStringLiteral("wallet")}, {QStringLiteral("label"), QStringLiteral("电子钱包")}}};

QByteArray catalogue(const QJsonValue &methods = kMethods, const QString &website = QStringLiteral("https://www.example/"))
{
    QJsonObject answer{{QStringLiteral("code"), 200},
                       {QStringLiteral("plans"), QJsonArray{plan(1, 9.9, 31), plan(2, 79, 365, true), plan(3, 139, 730)}},
                       {QStringLiteral("websiteUrl"), website}};
    if (!methods.isUndefined())
        answer.insert(QStringLiteral("paymentMethods"), methods);
    return json(answer);
}

QByteArray order(const QString &orderId, const QString &payUrl, int code = 200, const QString &message = QString())
{
    return json({{QStringLiteral("code"), code}, {QStringLiteral("orderID"), orderId},
                 {QStringLiteral("payUrl"), payUrl}, {QStringLiteral("message"), message}});
}

QByteArray codeOnly(int code, const QString &message = QString())
{
    return json({{QStringLiteral("code"), code}, {QStringLiteral("message"), message}});
}

QJsonObject bodyOf(const RecordedRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

class PriceListWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void modesAndButtonRules_data();
    void modesAndButtonRules();
    void newOrderNeedsAnotherChoice();
    void ordersCarryTheChosenMethod_data();
    void ordersCarryTheChosenMethod();
    void lateCatalogueAnswerIsDropped();
    void closingDuringOrderRequestDropsTheAnswer();
    void unavailableMethodReloadsTheCatalogue_data();
    void unavailableMethodReloadsTheCatalogue();
    void orderFailures_data();
    void orderFailures();
    void failedSecondOrderKeepsTheOpenOrderReachable_data();
    void failedSecondOrderKeepsTheOpenOrderReachable();
    void paymentConfirmedWhileAnOrderBoxIsOpen_data();
    void paymentConfirmedWhileAnOrderBoxIsOpen();
    void sessionRefusedWhileAnOrderBoxIsOpen_data();
    void sessionRefusedWhileAnOrderBoxIsOpen();
    void paymentPageOpensOnlyWebUrls_data();
    void paymentPageOpensOnlyWebUrls();
    void browserThatCannotStartLeavesALink();
    void websiteOpensOnlyWebUrls_data();
    void websiteOpensOnlyWebUrls();
    void monitorProgressReachesTheWindow();
    void rejectedSessionClosesTheWindow_data();
    void rejectedSessionClosesTheWindow();

private:
    PriceListWindow *openWindow();
    // Opens the window on the standard catalogue and waits for Ready.
    PriceListWindow *openReadyWindow(const QByteArray &catalogueAnswer = catalogue());
    // Orders the window's current choice; the check requests of the monitor are held.
    void orderAndWaitForOpen(PriceListWindow *window, const QString &orderId, const QString &payUrl = kPayUrl);
    // With order A1 open, chooses the first plan and orders it; that order is answered with
    // `orderAnswer` (and, for 4003, the catalogue is served again).
    void orderAnotherPlan(PriceListWindow *window, const QByteArray &orderAnswer);
    // The titles, then texts, of the boxes seen so far.
    QStringList boxesSeen() const;
    void clickCard(PriceListWindow *window, int index);
    QAbstractButton *methodButton(PriceListWindow *window, const QString &label) const;

    QPushButton *pay() const { return m_window->findChild<QPushButton *>(QStringLiteral("pay")); }
    QLabel *status() const { return m_window->findChild<QLabel *>(QStringLiteral("status")); }
    QWidget *orderActions() const { return m_window->findChild<QWidget *>(QStringLiteral("order_actions")); }
    QPushButton *secondary(const QString &text) const;

    QTemporaryDir m_home;
    std::unique_ptr<CannedHttpServer> m_server;
    std::unique_ptr<ModalAnswerer> m_answerer;
    QPointer<PriceListWindow> m_window;
    OpenedUrlRecorder m_opened;
};

void PriceListWindowTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    m_opened.takeOverUsualSchemes();
}

void PriceListWindowTest::init()
{
    m_server = std::make_unique<CannedHttpServer>();
    QVERIFY(m_server->start());
    resetSession();
    setApiBaseUrl(m_server->url(QStringLiteral("/clients/")));
    setToken(QStringLiteral("access-1"));
    setRefreshToken(QStringLiteral("refresh-1"));
    applyUserInfo({{QStringLiteral("user_id"), 7}, {QStringLiteral("vip_level"), 1},
                   {QStringLiteral("name"), QStringLiteral("buyer@example.com")}});
    setSettingString(QStringLiteral("lastPaymentMethod"), QString());
    m_answerer = std::make_unique<ModalAnswerer>();
    m_opened.clear();
}

void PriceListWindowTest::cleanup()
{
    delete m_window.data();
    m_answerer.reset();
    m_server.reset();
}

PriceListWindow *PriceListWindowTest::openWindow()
{
    m_window = new PriceListWindow;
    // Polls follow each other at once, so no test sits out the real pause.
    m_window->findChild<QTimer *>(QStringLiteral("order_poll_timer"))->setInterval(10);
    m_window->show();
    m_window->loadCatalogue();
    return m_window;
}

PriceListWindow *PriceListWindowTest::openReadyWindow(const QByteArray &catalogueAnswer)
{
    m_server->enqueue(kOrderPath, CannedAnswer::json(catalogueAnswer));
    PriceListWindow *window = openWindow();
    // Widgets added to a shown window appear from the event loop.
    const bool shown = QTest::qWaitFor(
        [window] {
            const QList<PlanCard *> cards = window->findChildren<PlanCard *>();
            return window->mode() == PriceListWindow::Ready && !cards.isEmpty() && cards.constLast()->isVisible();
        },
        10000);
    if (!shown)
        qWarning("the catalogue did not arrive");
    return window;
}

void PriceListWindowTest::orderAndWaitForOpen(PriceListWindow *window, const QString &orderId, const QString &payUrl)
{
    m_server->enqueue(kOrderPath, CannedAnswer::json(order(orderId, payUrl)));
    m_server->enqueue(kCheckPath, CannedAnswer::held(codeOnly(202)));
    QTest::mouseClick(pay(), Qt::LeftButton);
    if (!QTest::qWaitFor([window] { return window->mode() == PriceListWindow::OrderOpen; }, 10000))
        qWarning("the order was not opened");
}

void PriceListWindowTest::orderAnotherPlan(PriceListWindow *window, const QByteArray &orderAnswer)
{
    clickCard(window, 0);
    m_server->enqueue(kOrderPath, CannedAnswer::json(orderAnswer));
    if (QJsonDocument::fromJson(orderAnswer).object().value(QStringLiteral("code")).toInt() == 4003)
        m_server->enqueue(kOrderPath, CannedAnswer::json(catalogue()));
    QTest::mouseClick(pay(), Qt::LeftButton);
}

QStringList PriceListWindowTest::boxesSeen() const
{
    QStringList seen;
    for (const ModalAnswerer::Box &box : m_answerer->seen())
        seen << box.title << box.text;
    return seen;
}

void PriceListWindowTest::clickCard(PriceListWindow *window, int index)
{
    const QList<PlanCard *> cards = window->findChildren<PlanCard *>(QStringLiteral("plan_card"));
    for (PlanCard *card : cards) {
        if (card->planIndex() == index && card->isVisible())
            QTest::mouseClick(card, Qt::LeftButton);
    }
}

QAbstractButton *PriceListWindowTest::methodButton(PriceListWindow *window, const QString &label) const
{
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>(QStringLiteral("method"))) {
        if (button->text() == label && button->isVisible())
            return button;
    }
    return nullptr;
}

QPushButton *PriceListWindowTest::secondary(const QString &text) const
{
    for (QPushButton *button : m_window->findChildren<QPushButton *>(QStringLiteral("secondary"))) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// --- modes -------------------------------------------------------------------------------

void PriceListWindowTest::modesAndButtonRules_data()
{
    QTest::addColumn<QByteArray>("catalogueAnswer"); // empty: held, never answered
    QTest::addColumn<int>("catalogueStatus");
    QTest::addColumn<bool>("pressPay");
    QTest::addColumn<QByteArray>("orderAnswer"); // empty: held
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("payText");
    QTest::addColumn<bool>("payEnabled");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<bool>("orderActions");

    const QString pay = QStringLiteral("立即支付");
    QTest::newRow("loading") << QByteArray() << 200 << false << QByteArray() << int(PriceListWindow::Loading) << pay
                             << false << QStringLiteral("正在加载套餐…") << false;
    QTest::newRow("refused catalogue, markup escaped")
        << codeOnly(5001, QStringLiteral("维护<b>中</b>")) << 200 << false << QByteArray()
        << int(PriceListWindow::LoadFailed) << QStringLiteral("重新加载") << true
        << QStringLiteral("无法获取套餐：维护&lt;b&gt;中&lt;/b&gt;（5001）") << false;
    QTest::newRow("HTTP error") << QByteArray("bad gateway") << 502 << false << QByteArray()
                                << int(PriceListWindow::LoadFailed) << QStringLiteral("重新加载") << true
                                << QStringLiteral("无法获取套餐：HTTP 502（502）") << false;
    QTest::newRow("no valid plan")
        << json({{QStringLiteral("code"), 200}, {QStringLiteral("plans"), QJsonArray{plan(5, 0, 31), plan(0, 9.9, 31)}}})
        << 200 << false << QByteArray() << int(PriceListWindow::LoadFailed) << QStringLiteral("重新加载") << true
        << QStringLiteral("暂时没有可购买的套餐，请稍后重试。") << false;
    QTest::newRow("ready") << catalogue() << 200 << false << QByteArray() << int(PriceListWindow::Ready) << pay << true
                           << kBrowserPaymentText << false;
    QTest::newRow("ready, no payment method") << catalogue(QJsonArray{QJsonObject{{QStringLiteral("label"), QStringLiteral("无id")}}})
                                              << 200 << false << QByteArray() << int(PriceListWindow::Ready) << pay << false
                                              << QStringLiteral("客户端暂未开放在线支付，请点击“去官网购买”。") << false;
    QTest::newRow("creating order") << catalogue() << 200 << true << QByteArray() << int(PriceListWindow::CreatingOrder)
                                    << pay << false << QStringLiteral("正在创建订单…") << false;
    QTest::newRow("order open") << catalogue() << 200 << true << order(QStringLiteral("A1"), kPayUrl)
                                << int(PriceListWindow::OrderOpen) << pay << false << kOrderOpenText << true;
}

void PriceListWindowTest::modesAndButtonRules()
{
    QFETCH(QByteArray, catalogueAnswer);
    QFETCH(int, catalogueStatus);
    QFETCH(bool, pressPay);
    QFETCH(QByteArray, orderAnswer);
    QFETCH(int, mode);

    m_server->enqueue(kOrderPath, catalogueAnswer.isEmpty() ? CannedAnswer::held(catalogue())
                                                            : CannedAnswer::json(catalogueAnswer, catalogueStatus));
    PriceListWindow *window = openWindow();
    if (catalogueAnswer.isEmpty())
        QTRY_COMPARE(m_server->heldCount(kOrderPath), 1);
    else
        QTRY_VERIFY(window->mode() != PriceListWindow::Loading);

    if (pressPay) {
        QCOMPARE(window->mode(), PriceListWindow::Ready);
        m_server->enqueue(kOrderPath, orderAnswer.isEmpty() ? CannedAnswer::held(order(QStringLiteral("X"), kPayUrl))
                                                            : CannedAnswer::json(orderAnswer));
        m_server->enqueue(kCheckPath, CannedAnswer::held(codeOnly(202)));
        QTest::mouseClick(pay(), Qt::LeftButton);
        if (orderAnswer.isEmpty())
            QTRY_COMPARE(m_server->heldCount(kOrderPath), 1);
        else
            QTRY_COMPARE(window->mode(), PriceListWindow::OrderOpen);
    }

    QCOMPARE(int(window->mode()), mode);
    QTEST(pay()->text(), "payText");
    QTEST(pay()->isEnabled(), "payEnabled");
    QTEST(status()->text(), "statusText");
    QTEST(orderActions()->isVisible(), "orderActions");
    // "我已完成支付" only while the monitor follows an open order.
    QCOMPARE(secondary(QStringLiteral("我已完成支付"))->isEnabled(), mode == PriceListWindow::OrderOpen);
    QCOMPARE(window->windowTitle(), QStringLiteral("会员购买"));
    QCOMPARE(window->size(), QSize(880, 560));
}

void PriceListWindowTest::newOrderNeedsAnotherChoice()
{
    PriceListWindow *window = openReadyWindow();
    // The recommended plan and the first method are chosen at first.
    QVERIFY(window->findChildren<PlanCard *>().at(1)->isSelected());
    QVERIFY(methodButton(window, QStringLiteral("银行卡"))->isChecked());
    orderAndWaitForOpen(window, QStringLiteral("A1"));
    QVERIFY(!pay()->isEnabled());

    clickCard(window, 2);
    QVERIFY(pay()->isEnabled());
    clickCard(window, 1);
    QVERIFY(!pay()->isEnabled());
    QTest::mouseClick(methodButton(window, QStringLiteral("电子钱包")), Qt::LeftButton);
    QVERIFY(pay()->isEnabled());
    QCOMPARE(settingString(QStringLiteral("lastPaymentMethod")), QStringLiteral("wallet"));
    QTest::mouseClick(methodButton(window, QStringLiteral("银行卡")), Qt::LeftButton);
    QVERIFY(!pay()->isEnabled());
    // Choosing leaves the order's status line as it was.
    QCOMPARE(status()->text(), kOrderOpenText);

    // A second order replaces the first one the monitor follows.
    clickCard(window, 0);
    orderAndWaitForOpen(window, QStringLiteral("B2"));
    QTRY_COMPARE(window->orderMonitor()->orderId(), QStringLiteral("B2"));
    QCOMPARE(m_opened.urls().size(), 2);
}

void PriceListWindowTest::ordersCarryTheChosenMethod_data()
{
    QTest::addColumn<QByteArray>("catalogueAnswer");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QJsonValue>("sentMethod");

    QTest::newRow("catalogue without methods: default entry, no paymentMethod")
        << catalogue(QJsonValue::Undefined) << QString() << QStringList{QStringLiteral("在线支付")} << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("remembered method") << catalogue() << QStringLiteral("wallet")
                                       << QStringList{QStringLiteral("银行卡"), QStringLiteral("电子钱包")} << QJsonValue(QStringLiteral("wallet"));
    QTest::newRow("unknown remembered method: the first")
        << catalogue() << QStringLiteral("gone") << QStringList{QStringLiteral("银行卡"), QStringLiteral("电子钱包")}
        << QJsonValue(QStringLiteral("card"));
}

void PriceListWindowTest::ordersCarryTheChosenMethod()
{
    QFETCH(QByteArray, catalogueAnswer);
    QFETCH(QString, remembered);
    QFETCH(QStringList, buttons);
    QFETCH(QJsonValue, sentMethod);

    setSettingString(QStringLiteral("lastPaymentMethod"), remembered);
    PriceListWindow *window = openReadyWindow(catalogueAnswer);
    QStringList labels;
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>(QStringLiteral("method")))
        labels.append(button->text());
    QCOMPARE(labels, buttons);
    QCOMPARE(status()->text(), kBrowserPaymentText);

    orderAndWaitForOpen(window, QStringLiteral("A1"));
    const QList<RecordedRequest> requests = m_server->requestsFor(kOrderPath);
    QCOMPARE(requests.size(), 2);
    const QJsonObject body = bodyOf(requests.at(1));
    QCOMPARE(body.value(QStringLiteral("brallenserviceID")).toInt(), 2);
    QCOMPARE(body.value(QStringLiteral("language")).toString(), QStringLiteral("zh"));
    QCOMPARE(body.value(QStringLiteral("paymentMethod")), sentMethod);
    // The catalogue request asked for plan 0 and named no method.
    const QJsonObject catalogueRequest = bodyOf(requests.at(0));
    QCOMPARE(catalogueRequest.value(QStringLiteral("brallenserviceID")).toInt(), 0);
    QVERIFY(!catalogueRequest.contains(QStringLiteral("paymentMethod")));
}

// --- late answers --------------------------------------------------------------------------

void PriceListWindowTest::lateCatalogueAnswerIsDropped()
{
    // The first request is held; the second answers at once with a single plan.
    m_server->enqueue(kOrderPath, CannedAnswer::held(catalogue()));
    m_server->enqueue(kOrderPath, CannedAnswer::json(json(
        {{QStringLiteral("code"), 200}, {QStringLiteral("plans"), QJsonArray{plan(9, 5, 7)}}, {QStringLiteral("paymentMethods"), kMethods}})));
    PriceListWindow *window = openWindow();
    QTRY_COMPARE(m_server->heldCount(kOrderPath), 1);
    window->loadCatalogue();
    QTRY_COMPARE(window->mode(), PriceListWindow::Ready);
    QCOMPARE(window->findChildren<PlanCard *>().size(), 1);

    m_server->release(kOrderPath);
    // Had the first answer counted, three cards would replace the one.
    QTest::qWait(200);
    QCOMPARE(window->findChildren<PlanCard *>().size(), 1);
    QCOMPARE(window->mode(), PriceListWindow::Ready);
}

void PriceListWindowTest::closingDuringOrderRequestDropsTheAnswer()
{
    PriceListWindow *window = openReadyWindow();
    QSignalSpy closed(window, &PriceListWindow::priceWindowClose);
    m_server->enqueue(kOrderPath, CannedAnswer::held(order(QStringLiteral("A1"), kPayUrl)));
    QTest::mouseClick(pay(), Qt::LeftButton);
    QTRY_COMPARE(m_server->heldCount(kOrderPath), 1);

    window->close();
    QCOMPARE(closed.size(), 1);
    QTRY_VERIFY(!m_window); // deleted when closed
    m_server->release(kOrderPath);
    QTest::qWait(200);
    QVERIFY(m_opened.urls().isEmpty());
    QVERIFY(m_server->requestsFor(kCheckPath).isEmpty());
    QCOMPARE(m_answerer->answeredCount(), 0);
}

// --- order failures ------------------------------------------------------------------------

void PriceListWindowTest::unavailableMethodReloadsTheCatalogue_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("boxText");
    QTest::newRow("service message") << QStringLiteral("钱包维护中") << QStringLiteral("钱包维护中");
    QTest::newRow("no message") << QString() << QStringLiteral("此支付方式暂不可用，请重新选择。");
}

void PriceListWindowTest::unavailableMethodReloadsTheCatalogue()
{
    QFETCH(QString, message);
    PriceListWindow *window = openReadyWindow();
    m_server->enqueue(kOrderPath, CannedAnswer::json(codeOnly(4003, message)));
    m_server->enqueue(kOrderPath, CannedAnswer::json(catalogue()));
    QTest::mouseClick(pay(), Qt::LeftButton);

    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("支付方式不可用"));
    QTEST(m_answerer->last().text, "boxText");
    QTRY_COMPARE(m_server->requestsFor(kOrderPath).size(), 3);
    QTRY_COMPARE(window->mode(), PriceListWindow::Ready);
    QVERIFY(m_opened.urls().isEmpty());
}

void PriceListWindowTest::orderFailures_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QString>("boxText");

    const QString noLink = QStringLiteral("服务器未返回支付链接，请改用官网购买。");
    QTest::newRow("200 without payUrl") << order(QStringLiteral("A1"), QString()) << 200
                                        << QStringLiteral("创建订单失败：") + noLink << noLink;
    QTest::newRow("200 without orderID") << order(QString(), kPayUrl) << 200 << QStringLiteral("创建订单失败：") + noLink
                                         << noLink;
    QTest::newRow("5000 with markup") << codeOnly(5000, QStringLiteral("余额<不足>")) << 200
                                      << QStringLiteral("创建订单失败：余额&lt;不足&gt;（5000）")
                                      << QStringLiteral("余额<不足>（5000）");
    QTest::newRow("refusal without message") << codeOnly(4100) << 200 << QStringLiteral("创建订单失败：网络错误（4100）")
                                             << QStringLiteral("网络错误（4100）");
    QTest::newRow("HTTP 500") << QByteArray("oops") << 500 << QStringLiteral("创建订单失败：HTTP 500（500）")
                              << QStringLiteral("HTTP 500（500）");
}

void PriceListWindowTest::orderFailures()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, httpStatus);

    PriceListWindow *window = openReadyWindow();
    m_server->enqueue(kOrderPath, CannedAnswer::json(answer, httpStatus));
    QTest::mouseClick(pay(), Qt::LeftButton);

    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("创建订单失败"));
    QTEST(m_answerer->last().text, "boxText");
    QCOMPARE(window->mode(), PriceListWindow::Ready);
    QTEST(status()->text(), "statusText");
    // The choice stays, so that paying again is one click.
    QVERIFY(pay()->isEnabled());
    QVERIFY(window->findChildren<PlanCard *>().at(1)->isSelected());
    QVERIFY(m_opened.urls().isEmpty());
    QCOMPARE(window->orderMonitor()->state(), OrderMonitor::Inactive);
}

void PriceListWindowTest::failedSecondOrderKeepsTheOpenOrderReachable_data()
{
    QTest::addColumn<QByteArray>("orderAnswer");
    QTest::addColumn<QString>("boxTitle");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<bool>("payEnabled");

    QTest::newRow("refused order") << codeOnly(5000, QStringLiteral("库存不足")) << QStringLiteral("创建订单失败")
                                   << QStringLiteral("创建订单失败：库存不足（5000）") << true;
    QTest::newRow("no payment link") << order(QStringLiteral("B2"), QString()) << QStringLiteral("创建订单失败")
                                     << QStringLiteral("创建订单失败：服务器未返回支付链接，请改用官网购买。") << true;
    // The catalogue comes back with A1's own plan and method chosen.
    QTest::newRow("method unavailable") << codeOnly(4003) << QStringLiteral("支付方式不可用") << kPausedText << false;
}

void PriceListWindowTest::failedSecondOrderKeepsTheOpenOrderReachable()
{
    QFETCH(QByteArray, orderAnswer);
    QFETCH(QString, boxTitle);

    PriceListWindow *window = openReadyWindow();
    // A1 is open; the service will not report it yet, so its monitor pauses.
    m_server->enqueue(kOrderPath, CannedAnswer::json(order(QStringLiteral("A1"), kPayUrl)));
    m_server->enqueue(kCheckPath, CannedAnswer::json(codeOnly(4044)));
    QTest::mouseClick(pay(), Qt::LeftButton);
    QTRY_COMPARE(window->orderMonitor()->state(), OrderMonitor::Paused);

    orderAnotherPlan(window, orderAnswer);
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, boxTitle);
    QTRY_VERIFY(window->mode() != PriceListWindow::CreatingOrder && window->mode() != PriceListWindow::Loading);

    // The order still followed stays on screen with its buttons.
    QCOMPARE(window->mode(), PriceListWindow::OrderOpen);
    QTEST(status()->text(), "statusText");
    QTEST(pay()->isEnabled(), "payEnabled");
    QVERIFY(orderActions()->isVisible());
    QCOMPARE(window->orderMonitor()->orderId(), QStringLiteral("A1"));
    QPushButton *done = secondary(QStringLiteral("我已完成支付"));
    QVERIFY(done->isEnabled());
    m_server->enqueue(kCheckPath, CannedAnswer::held(codeOnly(202)));
    QTest::mouseClick(done, Qt::LeftButton);
    QTRY_COMPARE(m_server->requestsFor(kCheckPath).size(), 2);
    QCOMPARE(bodyOf(m_server->requestsFor(kCheckPath).at(1)).value(QStringLiteral("order_id")).toString(),
             QStringLiteral("A1"));
    QCOMPARE(window->orderMonitor()->state(), OrderMonitor::WaitingForPayment);
    QCOMPARE(m_opened.urls().size(), 1);
}

void PriceListWindowTest::paymentConfirmedWhileAnOrderBoxIsOpen_data()
{
    QTest::addColumn<QByteArray>("orderAnswer");
    QTest::addColumn<QString>("boxTitle");
    QTest::addColumn<QString>("boxText");

    QTest::newRow("refused order") << codeOnly(5000, QStringLiteral("库存不足")) << QStringLiteral("创建订单失败")
                                   << QStringLiteral("库存不足（5000）");
    QTest::newRow("method unavailable") << codeOnly(4003, QStringLiteral("钱包维护中")) << QStringLiteral("支付方式不可用")
                                        << QStringLiteral("钱包维护中");
}

void PriceListWindowTest::paymentConfirmedWhileAnOrderBoxIsOpen()
{
    QFETCH(QByteArray, orderAnswer);
    QFETCH(QString, boxTitle);
    QFETCH(QString, boxText);

    PriceListWindow *window = openReadyWindow();
    QSignalSpy confirmed(window, &PriceListWindow::paymentConfirmed);
    QSignalSpy closed(window, &PriceListWindow::priceWindowClose);
    // A1 is open and its check waits: the service says it is paid once the cue comes.
    m_server->enqueue(kOrderPath, CannedAnswer::json(order(QStringLiteral("A1"), kPayUrl)));
    m_server->enqueue(kCheckPath, CannedAnswer::held(codeOnly(200)));
    QTest::mouseClick(pay(), Qt::LeftButton);
    QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);

    // The second order fails; while its box is open, A1's check answers.
    const QPointer<PriceListWindow> watched(window);
    m_answerer->holdNext([this] { m_server->release(kCheckPath); },
                         [watched] { return !watched || watched->orderMonitor()->state() == OrderMonitor::Confirmed; });
    orderAnotherPlan(window, orderAnswer);

    QTRY_VERIFY_WITH_TIMEOUT(!m_window, 10000);
    QCOMPARE(boxesSeen(), (QStringList{boxTitle, boxText, QStringLiteral("支付成功"), QStringLiteral("支付成功，会员已开通。")}));
    QCOMPARE(confirmed.size(), 1);
    QCOMPARE(closed.size(), 1);
}

void PriceListWindowTest::sessionRefusedWhileAnOrderBoxIsOpen_data()
{
    QTest::addColumn<QByteArray>("orderAnswer");
    QTest::addColumn<QString>("boxTitle");
    // False: the followed order's check hears the refusal. True: another client of the
    // panel does, and the panel closes the window under its box.
    QTest::addColumn<bool>("refusedElsewhere");

    const QByteArray refused = codeOnly(5000, QStringLiteral("库存不足"));
    QTest::newRow("refused order, check refused") << refused << QStringLiteral("创建订单失败") << false;
    QTest::newRow("method unavailable, check refused") << codeOnly(4003) << QStringLiteral("支付方式不可用") << false;
    QTest::newRow("refused order, panel signs out") << refused << QStringLiteral("创建订单失败") << true;
    QTest::newRow("method unavailable, panel signs out") << codeOnly(4003) << QStringLiteral("支付方式不可用") << true;
}

void PriceListWindowTest::sessionRefusedWhileAnOrderBoxIsOpen()
{
    QFETCH(QByteArray, orderAnswer);
    QFETCH(QString, boxTitle);
    QFETCH(bool, refusedElsewhere);

    // The panel opens the purchase window and signs out when the session is refused.
    auto panel = std::make_unique<MainPanel>();
    m_server->enqueue(kOrderPath, CannedAnswer::json(catalogue()));
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("charge_button")), Qt::LeftButton);
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *purchase = qobject_cast<PriceListWindow *>(widget))
            m_window = purchase;
    }
    QVERIFY(m_window);
    PriceListWindow *window = m_window;
    window->findChild<QTimer *>(QStringLiteral("order_poll_timer"))->setInterval(10);
    QTRY_COMPARE(window->mode(), PriceListWindow::Ready);
    QSignalSpy rejected(window, &PriceListWindow::tokenInvalidFromPriceWindow);

    // A1 is open; on cue its check finds the token refused, and renewing it fails.
    m_server->enqueue(kOrderPath, CannedAnswer::json(order(QStringLiteral("A1"), kPayUrl)));
    m_server->enqueue(kCheckPath, CannedAnswer::held(codeOnly(4004)));
    m_server->enqueue(kRefreshPath, CannedAnswer::json(codeOnly(4005)));
    QTest::mouseClick(pay(), Qt::LeftButton);
    QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);

    const QPointer<PriceListWindow> watched(window);
    MainPanel *signingOut = panel.get();
    if (refusedElsewhere) {
        // From the box's own loop, as a refused answer to the panel would arrive.
        m_answerer->holdNext([signingOut] { QTimer::singleShot(0, signingOut, &MainPanel::reloginForTokenInvalid); },
                             [watched] { return !watched; });
    } else {
        m_answerer->holdNext([this] { m_server->release(kCheckPath); },
                             [watched] { return !watched || watched->orderMonitor()->state() == OrderMonitor::Inactive; });
    }
    orderAnotherPlan(window, orderAnswer);

    QTRY_VERIFY_WITH_TIMEOUT(!m_window, 10000);
    QTRY_VERIFY(panel->loginWindow() && panel->loginWindow()->isVisible());
    // The order's box, then the panel's one sign-out box (the login window may add its own).
    const QStringList seen = boxesSeen();
    QVERIFY2(seen.size() >= 4, qPrintable(seen.join(QLatin1Char('|'))));
    QCOMPARE(seen.at(0), boxTitle);
    QCOMPARE(seen.mid(2, 2), (QStringList{QStringLiteral("错误"), kReloginText}));
    QCOMPARE(rejected.size(), refusedElsewhere ? 0 : 1);

    panel.reset();
    QList<QPointer<QWidget>> left;
    for (QWidget *widget : QApplication::topLevelWidgets())
        left.append(widget);
    for (const QPointer<QWidget> &widget : left)
        delete widget.data();
}

// --- addresses from the service ------------------------------------------------------------

void PriceListWindowTest::paymentPageOpensOnlyWebUrls_data()
{
    QTest::addColumn<QString>("payUrl");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https page") << kPayUrl << true;
    QTest::newRow("http page") << QStringLiteral("http://127.0.0.1:8080/pay?order=A1") << true;
    QTest::newRow("local file") << QStringLiteral("file:///etc/passwd") << false;
    QTest::newRow("script") << QStringLiteral("javascript:alert(1)") << false;
    QTest::newRow("credentials in the address") << QStringLiteral("https://user:secret@pay.example/") << false;
    QTest::newRow("relative") << QStringLiteral("/pay?order=A1") << false;
}

void PriceListWindowTest::paymentPageOpensOnlyWebUrls()
{
    QFETCH(QString, payUrl);
    QFETCH(bool, opened);

    PriceListWindow *window = openReadyWindow();
    orderAndWaitForOpen(window, QStringLiteral("A1"), payUrl);
    // The order exists either way: the monitor follows it.
    QCOMPARE(window->orderMonitor()->orderId(), QStringLiteral("A1"));
    QCOMPARE(m_opened.urls().size(), opened ? 1 : 0);
    QCOMPARE(status()->text(), opened ? kOrderOpenText : kRejectedPaymentUrlText);
    if (opened)
        QCOMPARE(m_opened.urls().constFirst(), QUrl(payUrl));

    // "重新打开支付页面" applies the same rule again.
    QTest::mouseClick(secondary(QStringLiteral("重新打开支付页面")), Qt::LeftButton);
    QCOMPARE(m_opened.urls().size(), opened ? 2 : 0);
    // So does a link in the status line, whatever it names.
    emit status()->linkActivated(payUrl);
    QCOMPARE(m_opened.urls().size(), opened ? 3 : 0);
}

void PriceListWindowTest::browserThatCannotStartLeavesALink()
{
    // Without a handler the offscreen desktop cannot open anything.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    const QString payUrl = QStringLiteral("https://pay.example/checkout?order=A1&next='x'");
    PriceListWindow *window = openReadyWindow();
    orderAndWaitForOpen(window, QStringLiteral("A1"), payUrl);
    m_opened.takeOver(QStringLiteral("https"));

    QCOMPARE(status()->text(),
             QStringLiteral("无法自动打开浏览器，请<a style=\"color:#1F7A4D\" "
                            "href=\"https://pay.example/checkout?order=A1&amp;next='x'\">点击这里打开支付页面</a>。"));
    QVERIFY(m_opened.urls().isEmpty());
    // The link is the payment page itself.
    QTextDocument document;
    document.setHtml(status()->text());
    QString href;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            if (fragment.fragment().charFormat().isAnchor())
                href = fragment.fragment().charFormat().anchorHref();
        }
    }
    QCOMPARE(href, payUrl);
    emit status()->linkActivated(href);
    QCOMPARE(m_opened.urls(), QList<QUrl>{QUrl(payUrl)});
}

void PriceListWindowTest::websiteOpensOnlyWebUrls_data()
{
    QTest::addColumn<QString>("website");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("opened"); // empty: nothing opened
    QTest::newRow("catalogue website") << QStringLiteral("https://www.example/buy") << QString() << true
                                       << QStringLiteral("https://www.example/buy");
    QTest::newRow("entry document website") << QString() << QStringLiteral("https://site.example/") << true
                                            << QStringLiteral("https://site.example/");
    QTest::newRow("none") << QString() << QString() << false << QString();
    QTest::newRow("not a web page") << QStringLiteral("file:///home") << QString() << true << QString();
}

void PriceListWindowTest::websiteOpensOnlyWebUrls()
{
    QFETCH(QString, website);
    QFETCH(QString, fallback);
    QFETCH(bool, shown);
    QFETCH(QString, opened);

    applyEntryDocument({{QStringLiteral("website_proxy"), fallback}});
    PriceListWindow *window = openReadyWindow(catalogue(kMethods, website));
    auto *link = window->findChild<QPushButton *>(QStringLiteral("link"));
    QCOMPARE(link->isVisible(), shown);
    if (!shown)
        return;
    QTest::mouseClick(link, Qt::LeftButton);
    if (opened.isEmpty()) {
        QVERIFY(m_opened.urls().isEmpty());
        QCOMPARE(status()->text(), QStringLiteral("官网地址无效，已阻止打开。"));
    } else {
        QCOMPARE(m_opened.urls(), QList<QUrl>{QUrl(opened)});
    }
}

// --- the order monitor ---------------------------------------------------------------------

void PriceListWindowTest::monitorProgressReachesTheWindow()
{
    PriceListWindow *window = openReadyWindow();
    QSignalSpy confirmed(window, &PriceListWindow::paymentConfirmed);
    QSignalSpy closed(window, &PriceListWindow::priceWindowClose);
    m_server->enqueue(kOrderPath, CannedAnswer::json(order(QStringLiteral("A1"), kPayUrl)));
    m_server->enqueue(kCheckPath, CannedAnswer::json(codeOnly(202)));
    m_server->enqueue(kCheckPath, CannedAnswer::json(codeOnly(201)));
    // A refusal whose reason carries markup: the tooltip must not read it.
    m_server->enqueue(kCheckPath, CannedAnswer::json(codeOnly(4044, QStringLiteral("<img src=x>订单不存在"))));
    QTest::mouseClick(pay(), Qt::LeftButton);

    QTRY_COMPARE(window->orderMonitor()->state(), OrderMonitor::Paused);
    QCOMPARE(status()->text(), QStringLiteral("已暂停自动查询。如已完成支付，请点击“我已完成支付”。"));
    QCOMPARE(status()->toolTip(), Qt::convertFromPlainText(QStringLiteral("<img src=x>订单不存在")));
    QPushButton *done = secondary(QStringLiteral("我已完成支付"));
    QVERIFY(done->isEnabled());

    // Resuming asks for the same order again; it is paid by now.
    m_server->enqueue(kCheckPath, CannedAnswer::json(codeOnly(201)));
    m_server->enqueue(kCheckPath, CannedAnswer::json(codeOnly(200)));
    QTest::mouseClick(done, Qt::LeftButton);
    QVERIFY(status()->toolTip().isEmpty());
    QTRY_COMPARE(confirmed.size(), 1);
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("支付成功"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("支付成功，会员已开通。"));
    QTRY_VERIFY(!m_window);
    QCOMPARE(closed.size(), 1);

    const QList<RecordedRequest> checks = m_server->requestsFor(kCheckPath);
    QCOMPARE(checks.size(), 5);
    for (const RecordedRequest &check : checks)
        QCOMPARE(bodyOf(check).value(QStringLiteral("order_id")).toString(), QStringLiteral("A1"));
}

void PriceListWindowTest::rejectedSessionClosesTheWindow_data()
{
    QTest::addColumn<bool>("duringOrder");
    QTest::newRow("catalogue request") << false;
    QTest::newRow("order monitor") << true;
}

void PriceListWindowTest::rejectedSessionClosesTheWindow()
{
    QFETCH(bool, duringOrder);

    PriceListWindow *window = nullptr;
    if (duringOrder) {
        window = openReadyWindow();
        orderAndWaitForOpen(window, QStringLiteral("A1"));
    } else {
        m_server->enqueue(kOrderPath, CannedAnswer::json(codeOnly(4004)));
        window = openWindow();
    }
    QSignalSpy rejected(window, &PriceListWindow::tokenInvalidFromPriceWindow);
    QSignalSpy closed(window, &PriceListWindow::priceWindowClose);
    // The token is refused and cannot be renewed.
    m_server->enqueue(kCheckPath, CannedAnswer::json(codeOnly(4004)));
    m_server->enqueue(kRefreshPath, CannedAnswer::json(codeOnly(4005), 200));
    if (duringOrder) {
        QTRY_COMPARE(m_server->heldCount(kCheckPath), 1);
        m_server->release(kCheckPath);
    }

    QTRY_COMPARE(rejected.size(), 1);
    QCOMPARE(closed.size(), 1);
    QTRY_VERIFY(!m_window);
    QCOMPARE(m_server->requestsFor(kRefreshPath).size(), 1);
}

WINDOW_TEST_MAIN(PriceListWindowTest)
#include "tst_pricelistwindow.moc"
