// Buying a membership through the real windows against the demo service: the main panel
// opens the purchase window, the user chooses and pays, the payment page is paid as a
// browser would pay it, the order monitor sees the membership become active and the
// panel shows it.
#include "ui/mainpanel.h"
#include "ui/plancard.h"
#include "ui/pricelistwindow.h"

#include "service/demoserviceprocess.h"
#include "service/serviceanswer.h"
#include "service/session.h"
#include "service/settings.h"
#include "support/testenvironment.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/panelprobe.h"
#include "ui/support/windowfixture.h"
#include "ui/support/windowtestmain.h"

#include <QAbstractButton>
#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {

const QString kCheckPath = QStringLiteral("/clients/app/checkExpressOrderResult");

// The page's body after the request finished; empty on failure.
QByteArray fetch(QNetworkAccessManager &manager, QNetworkReply *reply, int *status)
{
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(10000))
        return QByteArray();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    Q_UNUSED(manager)
    return body;
}

PriceListWindow *openPriceListWindow()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *purchase = qobject_cast<PriceListWindow *>(window); purchase && purchase->isVisible())
            return purchase;
    }
    return nullptr;
}

} // namespace

class PurchaseFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void buyAndPayInTheBrowser();
    void tokenThatCannotBeRenewedEndsInRelogin();

private:
    void signIn();
    PriceListWindow *openPurchaseWindow();
    void payLikeABrowser(const QUrl &paymentPage);
    int checksFor(const QString &orderId);
    // True once the demo service has taken a request for `path` (and with it the switches
    // the request is answered by) since `sinceMs` (milliseconds since the epoch).
    bool serviceTook(const QString &path, qint64 sinceMs);

    QTemporaryDir m_home;
    DemoServiceProcess m_service;
    std::unique_ptr<ModalAnswerer> m_answerer;
    std::unique_ptr<MainPanel> m_panel;
    OpenedUrlRecorder m_opened;
    qint64 m_sessionStartMs = 0;
};

void PurchaseFlowTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(isolateWithEventLog(m_home));
    m_opened.takeOverUsualSchemes();
    QString error;
    // Long enough for the monitor to see the activation under way (201) several times.
    QVERIFY2(m_service.start({QStringLiteral("--activation-delay"), QStringLiteral("1")}, &error), qPrintable(error));
    // A login window that comes back after a rejected session finds the service here.
    applicationSettings().setValue(QStringLiteral("checkBaseUrl"), m_service.baseUrl());
}

void PurchaseFlowTest::init()
{
    QVERIFY(m_service.control({{QStringLiteral("reject_tokens"), false}, {QStringLiteral("refresh_status"), 0}}));
    m_opened.clear();
    m_answerer = std::make_unique<ModalAnswerer>();
    resetSession();
    m_panel = std::make_unique<MainPanel>();
    signIn();
    m_sessionStartMs = QDateTime::currentMSecsSinceEpoch();
    m_panel->startSession();
    QTRY_VERIFY(m_panel->isVisible());
}

void PurchaseFlowTest::cleanup()
{
    m_panel.reset();
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
    m_answerer.reset();
    resetSession();
}

void PurchaseFlowTest::signIn()
{
    const Answer login = signInAtDemoService(m_service);
    QCOMPARE(login.code, 200);
    applyLoginResult(login.json);
}

PriceListWindow *PurchaseFlowTest::openPurchaseWindow()
{
    QTest::mouseClick(m_panel->findChild<QPushButton *>(QStringLiteral("charge_button")), Qt::LeftButton);
    PriceListWindow *window = openPriceListWindow();
    if (window) {
        // The real pause between polls is three seconds; the path is the same with less.
        window->findChild<QTimer *>(QStringLiteral("order_poll_timer"))->setInterval(50);
    }
    return window;
}

void PurchaseFlowTest::payLikeABrowser(const QUrl &paymentPage)
{
    QNetworkAccessManager browser;
    browser.setProxy(QNetworkProxy::NoProxy);
    int status = 0;
    const QString page = QString::fromUtf8(fetch(browser, browser.get(QNetworkRequest(paymentPage)), &status));
    QCOMPARE(status, 200);

    // The page's form: where it posts and the hidden field it carries.
    const QRegularExpressionMatch form =
        QRegularExpression(QStringLiteral("<form[^>]*method=\"?post\"?[^>]*action=\"?([^\" >]+)")).match(page);
    QVERIFY2(form.hasMatch(), qPrintable(page));
    const QRegularExpressionMatch field =
        QRegularExpression(QStringLiteral("<input[^>]*name=\"?order\"?[^>]*value=\"([^\"]*)\"")).match(page);
    QVERIFY2(field.hasMatch(), qPrintable(page));

    QUrlQuery fields;
    fields.addQueryItem(QStringLiteral("order"), field.captured(1));
    QNetworkRequest submit(paymentPage.resolved(QUrl(form.captured(1))));
    submit.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    const QString answer = QString::fromUtf8(
        fetch(browser, browser.post(submit, fields.query(QUrl::FullyEncoded).toUtf8()), &status));
    QCOMPARE(status, 200);
    QVERIFY2(answer.contains(QStringLiteral("支付成功")), qPrintable(answer));
}

bool PurchaseFlowTest::serviceTook(const QString &path, qint64 sinceMs)
{
    for (const QJsonValue &value : m_service.state().value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = value.toObject();
        if (request.value(QStringLiteral("path")).toString() == path
            && request.value(QStringLiteral("time")).toDouble() * 1000 >= sinceMs)
            return true;
    }
    return false;
}

int PurchaseFlowTest::checksFor(const QString &orderId)
{
    int checks = 0;
    for (const QJsonValue &value : m_service.state().value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = value.toObject();
        const QJsonObject body = QJsonDocument::fromJson(request.value(QStringLiteral("body")).toString().toUtf8()).object();
        if (request.value(QStringLiteral("path")).toString() == kCheckPath
            && body.value(QStringLiteral("order_id")).toString() == orderId)
            ++checks;
    }
    return checks;
}

void PurchaseFlowTest::buyAndPayInTheBrowser()
{
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("charge_button")), QStringLiteral("开通会员"));

    QPointer<PriceListWindow> window = openPurchaseWindow();
    QVERIFY(window);
    QCOMPARE(window->pos(), m_panel->pos());
    QTRY_VERIFY(m_panel->findChild<QWidget *>(QStringLiteral("dim_overlay")));
    QTRY_COMPARE_WITH_TIMEOUT(window->mode(), PriceListWindow::Ready, 10000);
    QCOMPARE(widgetText(window, QStringLiteral("account")), QStringLiteral("支付账户 · ") + userName());

    // The monthly plan, paid with the wallet.
    const QList<PlanCard *> cards = window->findChildren<PlanCard *>(QStringLiteral("plan_card"));
    QCOMPARE(cards.size(), 3);
    QTest::mouseClick(cards.at(0), Qt::LeftButton);
    QVERIFY(cards.at(0)->isSelected());
    QAbstractButton *wallet = nullptr;
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>(QStringLiteral("method"))) {
        if (button->text() == QStringLiteral("电子钱包"))
            wallet = button;
    }
    QVERIFY(wallet);
    QTest::mouseClick(wallet, Qt::LeftButton);

    QSignalSpy states(window->orderMonitor(), &OrderMonitor::stateChanged);
    QSignalSpy confirmed(window.data(), &PriceListWindow::paymentConfirmed);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("pay")), Qt::LeftButton);

    // The payment page reaches the desktop's browser.
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.urls().size(), 1, 10000);
    const QUrl page = m_opened.urls().constFirst();
    QCOMPARE(page.path(), QStringLiteral("/pay"));
    const QString orderId = QUrlQuery(page).queryItemValue(QStringLiteral("order"));
    QCOMPARE(window->orderMonitor()->orderId(), orderId);
    QCOMPARE(window->mode(), PriceListWindow::OrderOpen);

    // Not paid yet: the service answers 202 and the monitor keeps waiting.
    QTRY_VERIFY_WITH_TIMEOUT(checksFor(orderId) >= 2, 10000);
    QCOMPARE(window->orderMonitor()->state(), OrderMonitor::WaitingForPayment);

    payLikeABrowser(page);

    QTRY_COMPARE_WITH_TIMEOUT(confirmed.size(), 1, 15000);
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("支付成功"));
    QTRY_VERIFY(!window);
    QList<OrderMonitor::State> seen;
    for (const QList<QVariant> &arguments : states)
        seen.append(arguments.at(0).value<OrderMonitor::State>());
    // Closing the window stopped the monitor once more.
    QCOMPARE(seen, (QList<OrderMonitor::State>{OrderMonitor::WaitingForPayment, OrderMonitor::WaitingForActivation,
                                               OrderMonitor::Inactive, OrderMonitor::Confirmed, OrderMonitor::Inactive}));
    QTRY_VERIFY(!m_panel->findChild<QWidget *>(QStringLiteral("dim_overlay")));

    // The panel asked for the user record again and shows the membership.
    const QString endDate = QDate::currentDate().addDays(31).toString(QStringLiteral("yyyy-MM-dd"));
    QTRY_COMPARE_WITH_TIMEOUT(widgetText(m_panel.get(), QStringLiteral("show_end_day")), endDate, 10000);
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("show_user_level")), QStringLiteral("月度会员"));
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("show_alive_days")), QStringLiteral("31天"));
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("charge_button")), QStringLiteral("续费会员"));
    QCOMPARE(settingString(QStringLiteral("lastPaymentMethod")), QStringLiteral("wallet"));
}

void PurchaseFlowTest::tokenThatCannotBeRenewedEndsInRelogin()
{
    // The panel's own start-up requests are answered with the token still good, so that
    // the purchase window is the one to hear the refusal.
    QTRY_VERIFY(serviceTook(QStringLiteral("/clients/app/getUserInfo"), m_sessionStartMs)
                && serviceTook(QStringLiteral("/clients/app/announcement"), m_sessionStartMs));
    // The service refuses the token, and the renewal fails too.
    QVERIFY(m_service.control({{QStringLiteral("reject_tokens"), true}, {QStringLiteral("refresh_status"), 500}}));
    QPointer<PriceListWindow> window = openPurchaseWindow();
    QVERIFY(window);

    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->answeredCount(), 1, 15000);
    QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("您长时间未操作，请重新登录。。\t\n\n"));
    QTRY_VERIFY(!window);
    QTRY_VERIFY(m_panel->loginWindow() && m_panel->loginWindow()->isVisible());
    QVERIFY(!m_panel->isVisible());
    QTRY_VERIFY(!m_panel->findChild<QWidget *>(QStringLiteral("dim_overlay")));
}

WINDOW_TEST_MAIN(PurchaseFlowTest)
#include "tst_purchaseflow.moc"
