// The purchase window in each of its modes, its boxes and its cards, with the service played
// by a canned HTTP server so that every state can be held as long as the picture takes.
#include "service/cannedhttpserver.h"
#include "service/session.h"
#include "service/settings.h"
#include "tools/screenshots/samplecatalogue.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/plancard.h"
#include "ui/pricelistwindow.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace {

// The catalogue request also goes to kOrderPath (open() queues the catalogue there), so answers on
// this path are used in the order the window asks for them: catalogue first, then orders or
// reloads.
const QString kOrderPath = QStringLiteral("/clients/app/expressorder");
const QString kCheckPath = QStringLiteral("/clients/app/checkExpressOrderResult");

// Splices the sample plan and payment-method arrays into one code-200 object, so the ready shots
// show the sample catalogue.
const QByteArray kCatalogue = R"({"code": 200, "websiteUrl": "https://www.example/", "plans": )" + kSamplePlans +
                               R"(, "paymentMethods": )" + kSamplePaymentMethods + "}";

// The same two plans with an empty paymentMethods list, for the "ready-website-only" shot.
const QByteArray kWebsiteOnlyCatalogue = R"({"code": 200, "websiteUrl": "https://www.example/",
  "plans": [
    {"brallenserviceID": 1, "nameCN": "月度会员", "price": 9.9, "duration": 31},
    {"brallenserviceID": 2, "nameCN": "年度会员", "price": 79, "duration": 365, "recommended": true}],
  "paymentMethods": []})";

// Builds a compact order answer whose payUrl ends with the order id; for example, order("A1")
// gives orderID "A1" and a payUrl ending in "order=A1".
QByteArray order(const QString &orderId)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("code"), 200}, {QStringLiteral("orderID"), orderId},
                                     {QStringLiteral("payUrl"), QStringLiteral("https://pay.example/checkout?order=") + orderId}})
        .toJson(QJsonDocument::Compact);
}

// An answer that carries only a code and a message; the message defaults to an empty string.
QByteArray code(int value, const QString &message = QString())
{
    return QJsonDocument(QJsonObject{{QStringLiteral("code"), value}, {QStringLiteral("message"), message}})
        .toJson(QJsonDocument::Compact);
}

// Takes the payment page instead of a browser, so that no browser starts while shooting.
class UrlSink : public QObject
{
    Q_OBJECT
public slots:
    // The slot must be named "open", because setUrlHandler invokes it by that name; each URL is
    // only recorded.
    void open(const QUrl &url) { opened.append(url); }

public:
    QList<QUrl> opened;
};

void waitFor(const std::function<bool()> &condition, const char *what)
{
    // A timeout after 10 s only logs a warning, so a state that never comes yields a wrong picture
    // rather than ending the run.
    if (!QTest::qWaitFor(condition, 10000))
        qWarning("purchase window: %s did not happen", what);
}

// The purchase window is application-modal itself, so only a message box counts as the
// box to save; it is answered once saved.
void captureBox(ShotSession &session, const QString &name, const std::function<void()> &trigger)
{
    bool captured = false;
    // trigger() may block inside the box's own event loop, so this 20 ms timer, which keeps firing
    // there, is what finds and answers the box.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The captured flag stops a second save while the rejected box is still closing.
        if (captured || !box || !box->isVisible())
            return;
        captured = true;
        session.capture(box, name);
        // Rejecting the box lets trigger(), or the event loop that showed the box, go on.
        box->reject();
    });
    poll.start();
    trigger();
    // Covers boxes that appear only after trigger() has returned, waiting up to 10 s for them.
    waitFor([&captured] { return captured; }, qPrintable(name));
}

// Holds the canned server, the URL sink and the current window for the whole run. The constructor
// sets up a logged-in session aimed at the server and sends http and https links to the sink; the
// destructor undoes both.
class Shooter
{
public:
    explicit Shooter(ShotSession &session) : m_session(session)
    {
        // A server that fails to start only gives a warning, and every later wait then times out.
        if (!m_server.start())
            qWarning("purchase window: no canned service");
        resetSession();
        // Sends every request the window makes to the canned server's queues.
        setApiBaseUrl(m_server.url(QStringLiteral("/clients/")));
        setToken(QStringLiteral("shot-token"));
        setRefreshToken(QStringLiteral("shot-refresh"));
        applyUserInfo({{QStringLiteral("user_id"), 1001}, {QStringLiteral("vip_level"), 1},
                       {QStringLiteral("name"), QStringLiteral("alice.wang@example.com")}});
        // Clears lastPaymentMethod so that a value saved by an earlier run does not carry into
        // these shots.
        setSettingString(QStringLiteral("lastPaymentMethod"), QString());
        // Both schemes are covered, so any payment page the window opens reaches m_sink and not a
        // browser.
        for (const char *scheme : {"http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_sink, "open");
    }

    ~Shooter()
    {
        for (const char *scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        resetSession();
    }

    // A fresh window showing the catalogue answer (held: still loading).
    PriceListWindow *open(const CannedAnswer &catalogue)
    {
        // QPointer reads null once its window is gone, and deleting null does nothing, so the
        // first call is harmless.
        delete m_window.data();
        // Whatever the previous window left waiting is answered into the void.
        m_server.release(kOrderPath);
        m_server.release(kCheckPath);
        // The catalogue is fetched through kOrderPath, so its answer goes on that queue.
        m_server.enqueue(kOrderPath, catalogue);
        m_window = new PriceListWindow;
        // A 20 ms order poll makes check requests follow one another quickly. findChild must find
        // a timer with this object name, or the call dereferences null.
        m_window->findChild<QTimer *>(QStringLiteral("order_poll_timer"))->setInterval(20);
        m_window->show();
        m_window->loadCatalogue();
        // A held catalogue leaves the window loading, which is the wanted picture, so there is
        // nothing to wait for.
        if (catalogue.kind != CannedAnswer::Kind::Held) {
            PriceListWindow *window = m_window;
            waitFor([window] { return window->mode() != PriceListWindow::Loading; }, "the catalogue");
            // Waits for the last card to be visible, or for no cards at all (as after a failed
            // load), so the shot follows the layout.
            waitFor([window] {
                const QList<PlanCard *> cards = window->findChildren<PlanCard *>();
                return cards.isEmpty() || cards.constLast()->isVisible();
            }, "showing the cards");
        }
        return m_window;
    }

    // Settled, active, the pointer off the cards, the focus where the state wants it.
    void shoot(const QString &name, QWidget *focus = nullptr)
    {
        m_window->activateWindow();
        // If activation fails the shot is still taken; only the focus frames may be missing.
        if (!QTest::qWaitForWindowActive(m_window))
            qWarning("purchase window: not active; focus frames may be missing");
        // Without a target, whichever widget holds focus loses it, so no stray focus frame
        // appears.
        if (focus)
            focus->setFocus(Qt::TabFocusReason);
        else if (QWidget *focused = QApplication::focusWidget())
            focused->clearFocus();
        // Parks the pointer at (2, 2) inside the window so no card shows a hover state.
        QCursor::setPos(m_window->mapToGlobal(QPoint(2, 2)));
        // Lets the focus and hover changes repaint before the capture.
        QApplication::processEvents();
        m_session.capture(m_window, QStringLiteral("purchase-window-") + name);
    }

    // Clicks the button named "pay" instead of calling into the window, so the shots follow the
    // same path a user's click takes.
    void pay() { QTest::mouseClick(m_window->findChild<QPushButton *>(QStringLiteral("pay")), Qt::LeftButton); }

    CannedHttpServer &server() { return m_server; }
    PriceListWindow *window() const { return m_window; }
    ShotSession &session() { return m_session; }

private:
    ShotSession &m_session;
    CannedHttpServer m_server;
    UrlSink m_sink;
    // QPointer, so window() returns null once the window has been deleted; it does not own the
    // window.
    QPointer<PriceListWindow> m_window;
};

void shootCatalogueModes(Shooter &shooter)
{
    shooter.open(CannedAnswer::held(kCatalogue));
    shooter.shoot(QStringLiteral("loading"));

    // The load-failed shot comes from an answer carrying code 5001 and a message instead of the
    // catalogue.
    shooter.open(CannedAnswer::json(code(5001, QStringLiteral("套餐服务维护中"))));
    shooter.shoot(QStringLiteral("load-failed"));

    PriceListWindow *window = shooter.open(CannedAnswer::json(kCatalogue));
    shooter.shoot(QStringLiteral("ready"));
    const QList<PlanCard *> cards = window->findChildren<PlanCard *>();
    // QList::value() returns nullptr past the end, so with fewer than three cards shoot() just
    // clears the focus instead of crashing.
    shooter.shoot(QStringLiteral("ready-card-keyboard-focus"), cards.value(2));
    shooter.shoot(QStringLiteral("ready-selected-card-focus"), cards.value(1));
    shooter.shoot(QStringLiteral("ready-pay-focus"), window->findChild<QPushButton *>(QStringLiteral("pay")));

    shooter.open(CannedAnswer::json(kWebsiteOnlyCatalogue));
    shooter.shoot(QStringLiteral("ready-website-only"));
}

void shootOrderModes(Shooter &shooter)
{
    CannedHttpServer &server = shooter.server();
    PriceListWindow *window = shooter.open(CannedAnswer::json(kCatalogue));
    // The order answer is held, which keeps the window creating the order until release().
    server.enqueue(kOrderPath, CannedAnswer::held(order(QStringLiteral("A1"))));
    shooter.pay();
    // Waits until the server actually holds the request, so the shot comes after the click reached
    // the service.
    waitFor([&server] { return server.heldCount(kOrderPath) == 1; }, "the held order");
    shooter.shoot(QStringLiteral("creating-order"));

    // The first check answer is queued held before the order is released, so the window's first
    // poll stays pending while the open order is shot.
    server.enqueue(kCheckPath, CannedAnswer::held(code(202)));
    server.release(kOrderPath);
    waitFor([window] { return window->mode() == PriceListWindow::OrderOpen; }, "the open order");
    waitFor([&server] { return server.heldCount(kCheckPath) == 1; }, "the first check");
    shooter.shoot(QStringLiteral("order-open"));

    // One check is answered at once and the next is held, so the monitor moves on once and then
    // stays put for the picture.
    server.enqueue(kCheckPath, CannedAnswer::json(code(201)));
    server.enqueue(kCheckPath, CannedAnswer::held(code(201)));
    server.release(kCheckPath);
    // Both conditions are needed: the state alone can be reached before the next poll is held, and
    // the picture must not change while it is taken.
    waitFor([window, &server] {
        return window->orderMonitor()->state() == OrderMonitor::WaitingForActivation && server.heldCount(kCheckPath) == 1;
    }, "the activation");
    shooter.shoot(QStringLiteral("order-activating"));

    server.enqueue(kCheckPath, CannedAnswer::json(code(4044, QStringLiteral("订单不存在"))));
    server.release(kCheckPath);
    waitFor([window] { return window->orderMonitor()->state() == OrderMonitor::Paused; }, "the pause");
    shooter.shoot(QStringLiteral("order-paused"));

    // Queued before the click on the last "secondary" button, so the request that click leads to
    // gets code 200 and captureBox can save the box that follows.
    server.enqueue(kCheckPath, CannedAnswer::json(code(200)));
    captureBox(shooter.session(), QStringLiteral("purchase-window-paid-box"), [window] {
        QTest::mouseClick(window->findChildren<QPushButton *>(QStringLiteral("secondary")).constLast(), Qt::LeftButton);
    });
}

void shootFailures(Shooter &shooter)
{
    CannedHttpServer &server = shooter.server();
    PriceListWindow *window = shooter.open(CannedAnswer::json(kCatalogue));
    // The message holds angle brackets, so the shot shows how the box renders them.
    server.enqueue(kOrderPath, CannedAnswer::json(code(5000, QStringLiteral("余额<不足>"))));
    captureBox(shooter.session(), QStringLiteral("purchase-window-order-failed-box"), [&shooter] { shooter.pay(); });
    // The window must be back to Ready after the box is answered before it is shot.
    waitFor([window] { return window->mode() == PriceListWindow::Ready; }, "ready after the failure");
    shooter.shoot(QStringLiteral("order-failed"));

    // Two answers are queued in order: 4003 for the order, then a catalogue for the reload that
    // the wait below expects to bring the window back to Ready.
    server.enqueue(kOrderPath, CannedAnswer::json(code(4003)));
    server.enqueue(kOrderPath, CannedAnswer::json(kCatalogue));
    captureBox(shooter.session(), QStringLiteral("purchase-window-method-unavailable-box"), [&shooter] { shooter.pay(); });
    waitFor([window] { return window->mode() == PriceListWindow::Ready; }, "the reloaded catalogue");

    // No browser anywhere: the payment page stays behind as a link.
    window = shooter.open(CannedAnswer::json(kCatalogue));
    // With the handlers gone and PATH pointing at a directory that does not exist, no program for
    // opening URLs can be found through PATH.
    for (const char *scheme : {"http", "https"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    server.enqueue(kOrderPath, CannedAnswer::json(order(QStringLiteral("B2"))));
    server.enqueue(kCheckPath, CannedAnswer::held(code(202)));
    shooter.pay();
    waitFor([window] { return window->mode() == PriceListWindow::OrderOpen; }, "the order without browser");
    // PATH is restored as soon as the order is open, before the shot and before anything else
    // starts programs.
    qputenv("PATH", path);
    shooter.shoot(QStringLiteral("browser-fallback-link"));
}

// The three groups run in this order on one Shooter and share its server queues. The last window
// is deleted here because the Shooter does not own it.
void shootPriceListWindow(ShotSession &session)
{
    Shooter shooter(session);
    shootCatalogueModes(shooter);
    shootOrderModes(shooter);
    shootFailures(shooter);
    delete shooter.window();
}

// Registers the set under "purchase-window" during static initialisation.
const ShotRegistration registration("purchase-window", &shootPriceListWindow);

} // namespace

#include "shots_pricelistwindow.moc"
