#pragma once

#include "service/ordermonitor.h"
#include "service/plancatalogue.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>

class BoxQueue;
class HttpUtils;
class PaymentMethodGroup;
class PlanCardRow;
class QJsonObject;

namespace Ui {
class PriceListWindow;
}

// The purchase window: loads the plans the service sells, lets the user pick a plan and
// a payment method, creates the order, opens its payment page in the browser and follows
// the order with an OrderMonitor until the membership is active.
//
// At most one request (catalogue or order) is in flight; starting one aborts the one
// before, and an answer counts only while its generation is still the window's, so a
// late answer of an aborted request never changes the window. Addresses from the service
// (payment page, website) are opened only when isWebUrl() accepts them, and service text
// shown in the rich-text status line is escaped.
//
// An order the monitor follows stays on screen with its buttons whatever else the window
// does meanwhile: a further order that fails, or the catalogue loading again, leaves it
// reachable. Everything that may show a box (order answers, a refused session, the
// confirmed payment) goes through a BoxQueue, so boxes come one at a time and never run
// inside a request's own signal.
//
// A top-level window without parent that deletes itself when closed.
class PriceListWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum Mode { Loading = 0, LoadFailed = 1, Ready = 2, CreatingOrder = 3, OrderOpen = 4 };
    Q_ENUM(Mode)

    explicit PriceListWindow(QWidget *parent = nullptr);
    ~PriceListWindow() override;

    // Asks the service for its plans; the window shows Loading until they arrive.
    void loadCatalogue();

    Mode mode() const { return m_mode; }
    OrderMonitor *orderMonitor() const { return m_monitor; }

signals:
    void priceWindowClose();
    // The service no longer accepts the session; the window closes itself.
    void tokenInvalidFromPriceWindow();
    // The order is paid and the membership active; the window closes itself.
    void paymentConfirmed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    using AnswerHandler = void (PriceListWindow::*)(const QJsonObject &answer, int code);

    void enterMode(Mode mode, const QString &message = QString());
    bool payEnabled() const;
    QString readyText(const QString &message) const;
    void refreshChoice();
    bool followingOrder() const;
    QString followedOrderText() const;
    void refreshOrderActions();

    void sendRequest(const QJsonObject &body, AnswerHandler handler);
    void abortRequest();
    void catalogueRespons(const QJsonObject &answer, int code);
    void orderRespons(const QJsonObject &answer, int code);
    void handleOrderAnswer(const QJsonObject &answer, int code);
    void onSessionRejected();

    void showCatalogue(const PlanCatalogue &catalogue);
    void onPayClicked();
    void onWebsiteClicked();
    void createOrder();
    QString chosenOrderKey() const;
    void openPaymentPage();
    void openStatusLink(const QString &link);

    void onMonitorStateChanged(OrderMonitor::State state);
    void onPollingFailed(const QString &message);
    void onPaymentConfirmed();
    void onPaymentDoneClicked();

    // Closes once, whatever asked for it first.
    void closeWindow();

    std::unique_ptr<Ui::PriceListWindow> ui;
    PlanCatalogue m_catalogue;
    PlanCardRow *m_cards = nullptr;
    PaymentMethodGroup *m_methods = nullptr;
    int m_selectedPlan = -1;
    QString m_paymentUrl;
    QString m_lastOrderKey;
    // The key of the order whose request is in flight; becomes the last order key once
    // the service created it.
    QString m_requestedOrderKey;
    Mode m_mode = Loading;
    OrderMonitor *m_monitor = nullptr;
    BoxQueue *m_boxes = nullptr;
    QPointer<HttpUtils> m_request;
    quint64 m_generation = 0;
    bool m_closed = false;
};
