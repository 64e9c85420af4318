/*
 * Drives the purchase window through five modes, with enterMode() as the one place that sets the
 * pay button and the status line. A catalogue request leads through catalogueRespons() and
 * showCatalogue() to Ready or OrderOpen. A click on pay sends an order through createOrder(), and
 * its answer is queued on the BoxQueue before handleOrderAnswer() starts the OrderMonitor and
 * opens the payment page. The monitor's signals then update the order buttons and status text.
 * sendRequest() and abortRequest() share m_generation, which decides whether a late answer still
 * counts.
 */
#include "ui/pricelistwindow.h"

#include "service/httputils.h"
#include "service/session.h"
#include "service/updateevaluation.h"
#include "ui/boxqueue.h"
#include "ui/paymentmethodgroup.h"
#include "ui/plancardrow.h"
#include "ui/windowplacement.h"
#include "ui/windowstyle.h"
#include "ui_pricelistwindow.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QJsonObject>
#include <QTextDocument>
#include <QUrl>

namespace {

// Both the catalogue and the order request post here; only the body differs.
const QString kOrderPath = QStringLiteral("app/expressorder");

const QString kPayText = QStringLiteral("立即支付");
const QString kReloadText = QStringLiteral("重新加载");
const QString kLoadingText = QStringLiteral("正在加载套餐…");
const QString kCreatingOrderText = QStringLiteral("正在创建订单…");
const QString kBrowserPaymentText = QStringLiteral("支付将在浏览器中完成，付款后会员自动开通。");
const QString kWebsiteOnlyText = QStringLiteral("客户端暂未开放在线支付，请点击“去官网购买”。");
const QString kNoPlansText = QStringLiteral("暂时没有可购买的套餐，请稍后重试。");
const QString kCatalogueFailedText = QStringLiteral("无法获取套餐：%1（%2）");
const QString kOrderOpenText =
    QStringLiteral("已在浏览器中打开支付页面。付款完成后会员将自动开通，请保持此窗口打开。");
const QString kOrderFailedPrefix = QStringLiteral("创建订单失败：");
const QString kOrderFailedTitle = QStringLiteral("创建订单失败");
const QString kNoPaymentLinkReason = QStringLiteral("服务器未返回支付链接，请改用官网购买。");
const QString kMethodUnavailableTitle = QStringLiteral("支付方式不可用");
const QString kMethodUnavailableText = QStringLiteral("此支付方式暂不可用，请重新选择。");
const QString kNetworkError = QStringLiteral("网络错误");
const QString kBrowserFallbackText = QStringLiteral(
    "无法自动打开浏览器，请<a style=\"color:#1F7A4D\" href=\"%1\">点击这里打开支付页面</a>。");
const QString kActivatingText = QStringLiteral("已收到付款，正在开通会员…");
const QString kPausedText = QStringLiteral("已暂停自动查询。如已完成支付，请点击“我已完成支付”。");
const QString kConfirmedTitle = QStringLiteral("支付成功");
const QString kConfirmedText = QStringLiteral("支付成功，会员已开通。");
// Addresses the service sent that are no web page are never handed to the desktop.
const QString kRejectedPaymentUrlText = QStringLiteral("支付链接无效，已阻止打开。请改用官网购买。");
const QString kRejectedWebsiteText = QStringLiteral("官网地址无效，已阻止打开。");

// Any other code, on the catalogue request, puts the window in LoadFailed.
constexpr int kCatalogueCode = 200;
constexpr int kMethodUnavailableCode = 4003;

QString messageOf(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("message")).toString();
}

// "<message>（<code>）", with "网络错误" standing in for a missing message.
QString failureReason(const QJsonObject &answer, int code)
{
    const QString message = messageOf(answer);
    // A message of "timeout" with code 504 gives "timeout（504）".
    return QStringLiteral("%1（%2）").arg(message.isEmpty() ? kNetworkError : message).arg(code);
}

} // namespace

PriceListWindow::PriceListWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::PriceListWindow>())
    , m_monitor(new OrderMonitor(this))
    , m_boxes(new BoxQueue(this))
{
    ui->setupUi(this);
    applyWindowStyle(this);

    setAttribute(Qt::WA_DeleteOnClose);
    // Application modality blocks the other windows until this one closes.
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    placeWindow(this, QPoint(0, 0));

    ui->account->setText(QStringLiteral("支付账户 · ") + userName());
    ui->method_row->setAlignment(Qt::AlignLeft);
    // Both order buttons share one look, which the style sheet gives by this name.
    ui->reopen_payment_button->setObjectName(QStringLiteral("secondary"));
    ui->payment_done_button->setObjectName(QStringLiteral("secondary"));

    // The window is the filter, so card events reach its own eventFilter(), which hands them to
    // handleInput().
    m_cards = new PlanCardRow(ui->plan_row, this, this);
    m_methods = new PaymentMethodGroup(ui->method_row, this);
    // m_selectedPlan mirrors the row's selection, and refreshChoice() re-evaluates the pay button.
    connect(m_cards, &PlanCardRow::planSelected, this, [this](int index) {
        m_selectedPlan = index;
        refreshChoice();
    });
    connect(m_methods, &PaymentMethodGroup::methodChosen, this, &PriceListWindow::refreshChoice);

    connect(ui->pay, &QPushButton::clicked, this, &PriceListWindow::onPayClicked);
    connect(ui->link, &QPushButton::clicked, this, &PriceListWindow::onWebsiteClicked);
    connect(ui->reopen_payment_button, &QPushButton::clicked, this, &PriceListWindow::openPaymentPage);
    connect(ui->payment_done_button, &QPushButton::clicked, this, &PriceListWindow::onPaymentDoneClicked);
    connect(ui->status, &QLabel::linkActivated, this, &PriceListWindow::openStatusLink);

    connect(m_monitor, &OrderMonitor::stateChanged, this, &PriceListWindow::onMonitorStateChanged);
    connect(m_monitor, &OrderMonitor::pollingFailed, this, &PriceListWindow::onPollingFailed);
    // Both go through the queue so they wait for any box already open.
    connect(m_monitor, &OrderMonitor::authenticationRequired, this,
            [this] { m_boxes->post([this] { onSessionRejected(); }); });
    connect(m_monitor, &OrderMonitor::paymentConfirmed, this,
            [this] { m_boxes->post([this] { onPaymentConfirmed(); }); });

    // Shown again only when a catalogue names a website.
    ui->link->hide();
    enterMode(Loading);
}

PriceListWindow::~PriceListWindow()
{
    {
        // Nothing here listens any more while the window goes.
        const QSignalBlocker silence(m_monitor);
        m_monitor->stop();
    }
    // Drops the in-flight client and moves the generation on, so no answer reaches the window as
    // it goes.
    abortRequest();
}

void PriceListWindow::loadCatalogue()
{
    enterMode(Loading);
    sendRequest(PlanCatalogue::catalogueRequest(), &PriceListWindow::catalogueRespons);
}

// --- modes ---------------------------------------------------------------------------

void PriceListWindow::enterMode(Mode mode, const QString &message)
{
    // Set first because payEnabled() reads the mode.
    m_mode = mode;
    // In LoadFailed the same button reloads; onPayClicked() checks the same mode.
    ui->pay->setText(mode == LoadFailed ? kReloadText : kPayText);
    ui->pay->setEnabled(payEnabled());

    switch (mode) {
    case Loading:
        ui->status->setText(kLoadingText);
        break;
    case LoadFailed:
        ui->status->setText(message);
        break;
    case Ready:
        ui->status->setText(readyText(message));
        break;
    case CreatingOrder:
        ui->status->setText(kCreatingOrderText);
        break;
    case OrderOpen:
        // An empty message keeps the current text, so re-entering through refreshChoice() leaves
        // the activation or paused text alone.
        if (!message.isEmpty())
            ui->status->setText(message);
        break;
    }

    refreshOrderActions();
}

bool PriceListWindow::payEnabled() const
{
    const bool chosen = m_selectedPlan >= 0 && m_selectedPlan < m_catalogue.plans.size()
                        && m_methods->checkedMethod() != nullptr;
    switch (m_mode) {
    case LoadFailed:
        return true;
    case Ready:
        return chosen;
    case OrderOpen:
        // The order just made is open in the browser; paying again needs another choice.
        return chosen && chosenOrderKey() != m_lastOrderKey;
    case Loading:
    case CreatingOrder:
        break;
    }
    return false;
}

QString PriceListWindow::readyText(const QString &message) const
{
    if (!message.isEmpty())
        return message;
    return m_catalogue.paymentMethods.isEmpty() ? kWebsiteOnlyText : kBrowserPaymentText;
}

void PriceListWindow::refreshChoice()
{
    // In Ready this also sets the status back to the default text, replacing a failure message
    // shown before.
    enterMode(m_mode);
}

bool PriceListWindow::followingOrder() const
{
    return !m_monitor->orderId().isEmpty();
}

QString PriceListWindow::followedOrderText() const
{
    switch (m_monitor->state()) {
    case OrderMonitor::WaitingForActivation:
        return kActivatingText;
    case OrderMonitor::Paused:
        return kPausedText;
    default:
        return kOrderOpenText;
    }
}

// The monitor keeps the id of the order it follows, paused or not, until it stops: while
// it has one, the user can reopen that order's page and say it is paid.
void PriceListWindow::refreshOrderActions()
{
    const OrderMonitor::State watching = m_monitor->state();
    ui->order_actions->setVisible(followingOrder());
    // Asking the monitor again makes no sense once it has stopped or has confirmed the payment.
    ui->payment_done_button->setEnabled(followingOrder() && watching != OrderMonitor::Inactive
                                        && watching != OrderMonitor::Confirmed);
}

// --- requests ------------------------------------------------------------------------

void PriceListWindow::sendRequest(const QJsonObject &body, AnswerHandler handler)
{
    // Aborting first moves the generation on, so an answer of the request before no longer counts.
    abortRequest();
    const quint64 generation = ++m_generation;
    auto *client = new HttpUtils(this);
    m_request = client;
    connect(client, &HttpUtils::sendJsonRespons, this,
            [this, client, generation, handler](const QJsonObject &answer, int code) {
                // The client is deleted whatever the answer, stale or not.
                client->deleteLater();
                if (generation != m_generation || client != m_request)
                    return;
                // Cleared before the handler runs, so the request no longer counts as in flight.
                m_request = nullptr;
                (this->*handler)(answer, code);
            });
    connect(client, &HttpUtils::tokenInvalid, this, [this, generation] {
        if (generation == m_generation)
            m_boxes->post([this] { onSessionRejected(); });
    });
    client->postRelative(kOrderPath, body);
}

void PriceListWindow::abortRequest()
{
    // Bumped even without a request, so an order answer already queued in the BoxQueue turns stale
    // too.
    ++m_generation;
    if (!m_request)
        return;
    // Removes the lambdas connected to this window, so the aborted client can no longer call back.
    m_request->disconnect(this);
    m_request->deleteLater();
    m_request = nullptr;
}

void PriceListWindow::onSessionRejected()
{
    // Whoever listens may close this window itself and run an event loop meanwhile.
    const QPointer<PriceListWindow> self(this);
    emit tokenInvalidFromPriceWindow();
    if (self)
        closeWindow();
}

// --- catalogue -----------------------------------------------------------------------

void PriceListWindow::catalogueRespons(const QJsonObject &answer, int code)
{
    if (code != kCatalogueCode) {
        const QString message = messageOf(answer);
        // Escaped because the status line reads rich text; a code of 500 with no message shows the
        // network error text and 500.
        enterMode(LoadFailed, kCatalogueFailedText.arg((message.isEmpty() ? kNetworkError : message).toHtmlEscaped())
                                  .arg(code));
        return;
    }
    const PlanCatalogue catalogue = PlanCatalogue::fromAnswer(answer, websiteProxy());
    if (catalogue.plans.isEmpty()) {
        enterMode(LoadFailed, kNoPlansText);
        return;
    }
    showCatalogue(catalogue);
    // Reloading while an order is followed returns to OrderOpen with that order's current state
    // text.
    if (followingOrder())
        enterMode(OrderOpen, followedOrderText());
    else
        enterMode(Ready);
}

void PriceListWindow::showCatalogue(const PlanCatalogue &catalogue)
{
    m_catalogue = catalogue;
    // Reset before the cards are rebuilt; select() then sets it again through planSelected, or
    // leaves -1 when the initial index is out of range.
    m_selectedPlan = -1;
    m_cards->setPlans(m_catalogue.plans);
    m_methods->setMethods(m_catalogue.paymentMethods);
    m_cards->select(m_catalogue.initialPlanIndex());
    m_methods->check(m_catalogue.initialPaymentMethodIndex());
    ui->link->setVisible(!m_catalogue.websiteUrl.isEmpty());
}

// --- orders --------------------------------------------------------------------------

void PriceListWindow::onPayClicked()
{
    if (m_mode == LoadFailed)
        loadCatalogue();
    else
        createOrder();
}

QString PriceListWindow::chosenOrderKey() const
{
    const PaymentMethod *method = m_methods->checkedMethod();
    // Same bounds as payEnabled(); an empty key means nothing is chosen.
    if (m_selectedPlan < 0 || m_selectedPlan >= m_catalogue.plans.size() || !method)
        return QString();
    return PlanCatalogue::orderKey(m_catalogue.plans.at(m_selectedPlan).id, method->id);
}

void PriceListWindow::createOrder()
{
    const PaymentMethod *method = m_methods->checkedMethod();
    if (m_selectedPlan < 0 || m_selectedPlan >= m_catalogue.plans.size() || !method)
        return;
    const int planId = m_catalogue.plans.at(m_selectedPlan).id;
    // The key is kept now and becomes m_lastOrderKey only if the service creates the order.
    m_requestedOrderKey = PlanCatalogue::orderKey(planId, method->id);
    const QJsonObject body = PlanCatalogue::orderRequest(planId, method->id);
    // CreatingOrder disables pay until the answer is handled.
    enterMode(CreatingOrder);
    sendRequest(body, &PriceListWindow::orderRespons);
}

void PriceListWindow::orderRespons(const QJsonObject &answer, int code)
{
    // The failure boxes run after any box still open, and from the event loop rather than
    // inside the request's signal; a request sent meanwhile makes this answer stale.
    const quint64 generation = m_generation;
    m_boxes->post([this, answer, code, generation] {
        if (generation == m_generation)
            handleOrderAnswer(answer, code);
    });
}

void PriceListWindow::handleOrderAnswer(const QJsonObject &answer, int code)
{
    const QString orderId = answer.value(QStringLiteral("orderID")).toString();
    const QString paymentUrl = answer.value(QStringLiteral("payUrl")).toString();
    // A code of 200 missing either the id or the link falls through to the failure path with the
    // no-link reason.
    if (code == 200 && !orderId.isEmpty() && !paymentUrl.isEmpty()) {
        m_paymentUrl = paymentUrl;
        m_lastOrderKey = m_requestedOrderKey;
        // Clears the tooltip of an earlier polling failure.
        ui->status->setToolTip(QString());
        // Started before enterMode(), so followingOrder() is already true and the order buttons
        // show.
        m_monitor->start(orderId);
        enterMode(OrderOpen, kOrderOpenText);
        openPaymentPage();
        return;
    }
    if (code == kMethodUnavailableCode) {
        const QString message = messageOf(answer);
        // The catalogue is loaded again only when showBox() returns true.
        if (m_boxes->showBox(QMessageBox::Warning, kMethodUnavailableTitle,
                             message.isEmpty() ? kMethodUnavailableText : message))
            loadCatalogue();
        return;
    }
    const QString reason = code == 200 ? kNoPaymentLinkReason : failureReason(answer, code);
    // An earlier order still followed stays open; this one only failed to be made.
    enterMode(followingOrder() ? OrderOpen : Ready, kOrderFailedPrefix + reason.toHtmlEscaped());
    m_boxes->showBox(QMessageBox::Warning, kOrderFailedTitle, reason);
}

// --- browser -------------------------------------------------------------------------

void PriceListWindow::openPaymentPage()
{
    // Nothing to reopen before the first order has been created.
    if (m_paymentUrl.isEmpty())
        return;
    if (!isWebUrl(m_paymentUrl)) {
        ui->status->setText(kRejectedPaymentUrlText);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl(m_paymentUrl, QUrl::TolerantMode)))
        ui->status->setText(kBrowserFallbackText.arg(m_paymentUrl.toHtmlEscaped()));
}

void PriceListWindow::openStatusLink(const QString &link)
{
    // The status line links to nothing but the payment page, which passed the same check.
    if (isWebUrl(link))
        QDesktopServices::openUrl(QUrl(link, QUrl::TolerantMode));
}

void PriceListWindow::onWebsiteClicked()
{
    const QString url = m_catalogue.websiteUrl;
    if (url.isEmpty())
        return;
    if (!isWebUrl(url)) {
        ui->status->setText(kRejectedWebsiteText);
        return;
    }
    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}

// --- order monitor -------------------------------------------------------------------

void PriceListWindow::onPaymentDoneClicked()
{
    // Drops the last polling failure's tooltip before asking the monitor again.
    ui->status->setToolTip(QString());
    m_monitor->checkAgain();
}

void PriceListWindow::onMonitorStateChanged(OrderMonitor::State state)
{
    refreshOrderActions();
    // The order buttons follow the monitor in every mode, but the status text only in OrderOpen,
    // since the other modes own the line.
    if (m_mode != OrderOpen)
        return;
    if (state == OrderMonitor::WaitingForActivation)
        ui->status->setText(kActivatingText);
    else if (state == OrderMonitor::Paused)
        ui->status->setText(kPausedText);
}

void PriceListWindow::onPollingFailed(const QString &message)
{
    // A refusing service names its reason here; a tooltip would read markup in it.
    ui->status->setToolTip(Qt::mightBeRichText(message) ? Qt::convertFromPlainText(message) : message);
}

void PriceListWindow::onPaymentConfirmed()
{
    // Checked the same way as in onSessionRejected(), since a listener may close the window.
    const QPointer<PriceListWindow> self(this);
    emit paymentConfirmed();
    if (!self)
        return;
    if (m_boxes->showBox(QMessageBox::Information, kConfirmedTitle, kConfirmedText))
        closeWindow();
}

// --- input and closing ---------------------------------------------------------------

bool PriceListWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Card input is consumed here; anything else goes to the base filter.
    return m_cards->handleInput(watched, event) || QMainWindow::eventFilter(watched, event);
}

void PriceListWindow::closeWindow()
{
    // m_closed is set in closeEvent(), so when both a refused session and a confirmed payment ask
    // to close, only the first does.
    if (!m_closed)
        close();
}

void PriceListWindow::closeEvent(QCloseEvent *event)
{
    m_closed = true;
    // The monitor stops and the request is dropped before listeners hear of the close.
    m_monitor->stop();
    abortRequest();
    emit priceWindowClose();
    // Accepting lets the close go ahead, and WA_DeleteOnClose then deletes the window.
    event->accept();
}
