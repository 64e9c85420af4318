/*
 * Renders the purchase window's plan cards and payment methods from three catalogue answers: the
 * current format, the older brallenserviceList format, and a crowded one. PlanArea builds the
 * layout, parses the answer into a PlanCatalogue, and hands its plans and methods to PlanCardRow
 * and PaymentMethodGroup with their initial selection. shoot() may change the selection, then sets
 * the keyboard focus and captures. Every picture has the same fixed size.
 */
#include "service/plancatalogue.h"
#include "tools/screenshots/samplecatalogue.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/paymentmethodgroup.h"
#include "ui/plancard.h"
#include "ui/plancardrow.h"
#include "ui/windowstyle.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QScopedPointer>
#include <QTest>
#include <QVBoxLayout>

namespace {

// The shared sample plans and payment methods wrapped as {"plans": …, "paymentMethods": …}.
const QByteArray kCurrentCatalogue =
    R"({"plans": )" + kSamplePlans + R"(, "paymentMethods": )" + kSamplePaymentMethods + "}";

// Plans listed under brallenserviceList, the first with no name or features, and no payment
// methods at all.
const QByteArray kLegacyCatalogue = R"({"brallenserviceList": [
    {"brallenserviceID": 1, "price": 9.9, "duration": 31},
    {"brallenserviceID": 2, "nameCN": "年度会员", "price": 79, "duration": 365, "featuresCN": ["全部线路", "不限流量"]}]})";

// Stresses the layout: a long name with seven features, a plan with only price and duration, one
// with durationCN, and three payment methods.
const QByteArray kCrowdedCatalogue = R"({"plans": [
    {"brallenserviceID": 1, "nameCN": "家庭共享超长名称会员套餐", "price": 1299.5, "duration": 90,
     "featuresCN": ["全部线路", "不限流量", "优先客服", "五台设备同时在线", "专属高速线路", "每月流量报告", "节假日加速"]},
    {"brallenserviceID": 2, "price": 5, "duration": 7},
    {"brallenserviceID": 3, "nameCN": "年度会员", "price": 79, "duration": 365, "recommended": true,
     "featuresCN": ["全部线路"]},
    {"brallenserviceID": 4, "nameCN": "季度会员", "durationCN": "三个月", "price": 25, "duration": 92}],
  "paymentMethods": [{"id": "card", "label": "银行卡"}, {"id": "wallet", "label": "电子钱包"},
                     {"id": "bank", "label": "网上银行转账"}]})";

// The plan area of the purchase window: caption, the card row and the payment-method row,
// laid out with the window's margins and spacing.
class PlanArea : public QWidget
{
public:
    // `reservedHeight` stands for the rows the purchase window adds below (order buttons,
    // status line), which leave the cards less height.
    explicit PlanArea(const QByteArray &answer, int reservedHeight = 0)
    {
        setObjectName(QStringLiteral("purchase_root"));
        setWindowTitle(QStringLiteral("会员购买"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(48, 32, 48, 24);
        column->setSpacing(12);

        auto *title = new QLabel(QStringLiteral("升级你的连接"), this);
        title->setObjectName(QStringLiteral("title"));
        column->addWidget(title);

        auto *planRow = new QHBoxLayout;
        planRow->setSpacing(16);
        planRow->setContentsMargins(0, 8, 0, 4);
        // Stretch 1 gives the card row all spare height, so the spacing added for reservedHeight
        // comes out of the cards.
        column->addLayout(planRow, 1);

        auto *caption = new QLabel(QStringLiteral("支付方式"), this);
        caption->setObjectName(QStringLiteral("payment_caption"));
        column->addWidget(caption);
        auto *methodRow = new QHBoxLayout;
        methodRow->setSpacing(12);
        methodRow->setAlignment(Qt::AlignLeft);
        column->addLayout(methodRow);
        if (reservedHeight > 0)
            column->addSpacing(reservedHeight);

        cards = new PlanCardRow(planRow, nullptr, this);
        methods = new PaymentMethodGroup(methodRow, this);
        applyWindowStyle(this);
        // At 880×560 every picture has the same size; crowded-short reserves 130 of those pixels
        // below the methods.
        setFixedSize(880, 560);

        // The catalogue picks the default plan and payment method itself: initialPlanIndex for the
        // cards, and paymentMethodIndexFor with an empty id for the methods.
        const PlanCatalogue catalogue =
            PlanCatalogue::fromAnswer(QJsonDocument::fromJson(answer).object(), QString());
        cards->setPlans(catalogue.plans);
        cards->select(catalogue.initialPlanIndex());
        methods->setMethods(catalogue.paymentMethods);
        methods->check(catalogue.paymentMethodIndexFor(QString()));
    }

    // Shown and active, with the keyboard focus on one card or on none.
    void focusCard(int index)
    {
        show();
        activateWindow();
        if (!QTest::qWaitForWindowActive(this))
            qWarning("plan cards: the window did not become active; the focus frame may be missing");
        // card() returns null for an index it does not have, such as -1, in which case any focused
        // widget loses the focus instead.
        if (PlanCard *card = cards->card(index))
            card->setFocus(Qt::TabFocusReason);
        else if (QWidget *focused = QApplication::focusWidget())
            focused->clearFocus();
        // The pointer rests on the window's margin, so no card shows its hover frame.
        QCursor::setPos(mapToGlobal(QPoint(2, 2)));
        // Handles the pending focus and pointer events before the capture.
        QApplication::processEvents();
    }

    PlanCardRow *cards;
    PaymentMethodGroup *methods;
};

// selected -1 keeps the catalogue's initial plan, and focused -1 leaves no card focused.
void shoot(ShotSession &session, const QByteArray &answer, const QString &name, int selected, int focused,
           int reservedHeight = 0)
{
    QScopedPointer<PlanArea> area(new PlanArea(answer, reservedHeight));
    if (selected >= 0)
        area->cards->select(selected);
    area->focusCard(focused);
    session.capture(area.data(), name);
    area->hide();
}

void shootPlanCards(ShotSession &session)
{
    shoot(session, kCurrentCatalogue, QStringLiteral("plan-cards-recommended-selected"), -1, -1);
    shoot(session, kCurrentCatalogue, QStringLiteral("plan-cards-first-selected"), 0, -1);
    shoot(session, kCurrentCatalogue, QStringLiteral("plan-cards-keyboard-focus"), -1, 2);
    // Index 1 is the plan marked recommended in kSamplePlans.
    shoot(session, kCurrentCatalogue, QStringLiteral("plan-cards-selected-and-focused"), -1, 1);
    shoot(session, kLegacyCatalogue, QStringLiteral("plan-cards-legacy-format"), -1, -1);
    shoot(session, kCrowdedCatalogue, QStringLiteral("plan-cards-crowded"), -1, -1);
    // The crowded catalogue again, with the first card selected and 130 px taken from the cards.
    shoot(session, kCrowdedCatalogue, QStringLiteral("plan-cards-crowded-short"), 0, -1, 130);
}

const ShotRegistration registration("plan-cards", &shootPlanCards);

} // namespace
