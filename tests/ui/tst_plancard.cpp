/*
 * Tests the purchase window's plan cards and payment-method buttons by building them inside
 * PurchaseRows, a fixed-size widget with a plan row and a method row styled by applyWindowStyle.
 * Plans and methods come from JSON parsed through PlanCatalogue::fromAnswer, mostly the three-plan
 * answer kThreePlans. Each test builds its own PurchaseRows and fills it through
 * PlanCardRow::setPlans or PaymentMethodGroup::setMethods. It then drives clicks through the
 * window handle, keys on a focused card, or direct select and check calls. Finally it reads back
 * labels, dynamic properties, signals, grabbed pixels and the stored last payment method.
 * initTestCase sets the Fusion style and a temporary home once for all tests.
 */
#include "ui/paymentmethodgroup.h"
#include "ui/plancard.h"
#include "ui/plancardrow.h"

#include "service/plancatalogue.h"
#include "service/settings.h"
#include "support/testenvironment.h"
#include "ui/windowstyle.h"
#include "ui/support/windowtestmain.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QScrollArea>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Border colours expected in grabbed pixels: the accent marks the selected card, the plain colour
// every other card.
const QColor kAccent(QStringLiteral("#148579"));
const QColor kPlainBorder(QStringLiteral("#DDE7E1"));

// Parses answer text into a catalogue; text that isn't a JSON object yields an empty object, and
// tests pass "{}" to get the catalogue's defaults.
PlanCatalogue catalogue(const QByteArray &answer)
{
    return PlanCatalogue::fromAnswer(QJsonDocument::fromJson(answer).object(), QString());
}

// Monthly without features, yearly recommended, 90 days without a name.
const QByteArray kThreePlans = R"({"plans": [
    {"brallenserviceID": 1, "nameCN": "月度会员", "price": 9.9, "duration": 31},
    {"brallenserviceID": 2, "nameCN": "年度会员", "price": 79, "duration": 365, "recommended": true,
     "featuresCN": ["全部线路", "不限流量", "优先客服"]},
    {"brallenserviceID": 3, "price": 25, "duration": 90, "featuresCN": ["全部线路"]}],
  "paymentMethods": [{"id": "card", "label": "银行卡"}, {"id": "wallet", "label": "电子钱包"}]})";

// The purchase window's plan and payment-method rows, styled like every window. By default
// the card row filters the card input itself; a window that filters it passes itself.
class PurchaseRows : public QWidget
{
public:
    // The plan row gets stretch 1, so the cards take the height the method row leaves. PlanCardRow
    // receives this widget as its input filter only when windowFilters is set, otherwise null.
    // Style is applied after the children exist, and the fixed 880 by 560 size keeps the card
    // geometry, and so the grabbed border pixels, the same on every run.
    explicit PurchaseRows(bool windowFilters = false)
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(48, 32, 48, 24);
        auto *planRow = new QHBoxLayout;
        planRow->setSpacing(16);
        column->addLayout(planRow, 1);
        auto *methodRow = new QHBoxLayout;
        methodRow->setSpacing(12);
        methodRow->setAlignment(Qt::AlignLeft);
        column->addLayout(methodRow);
        cards = new PlanCardRow(planRow, windowFilters ? this : nullptr, this);
        methods = new PaymentMethodGroup(methodRow, this);
        applyWindowStyle(this);
        setFixedSize(880, 560);
    }

    // Gives the card row first say on each event this widget filters; when handleInput takes one,
    // it is counted and stopped here, so windowCanFilterTheCardInput expects 2 after one click and
    // one key press. Anything else falls through to QWidget.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (cards->handleInput(watched, event)) {
            ++filteredByWindow;
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }

    // A click as the user makes it: through the window, so that widgets transparent for
    // the mouse pass it on to what lies beneath.
    void clickOn(QWidget *widget)
    {
        // The widget's centre is mapped into window coordinates and clicked on the window handle,
        // so Qt picks the receiver by hit-testing and skips labels that are transparent for the
        // mouse.
        const QPoint point = widget->mapTo(this, widget->rect().center());
        QTest::mouseClick(windowHandle(), Qt::LeftButton, Qt::NoModifier, point);
    }

    // Both are created in the constructor with this widget as their parent.
    PlanCardRow *cards;
    PaymentMethodGroup *methods;
    // Number of events handleInput consumed through this widget's eventFilter.
    int filteredByWindow = 0;
};

// findChild searches recursively by object name and yields null when nothing matches, which tests
// check with QVERIFY or a null comparison.
template <typename Widget>
Widget *child(QWidget *parent, const QString &name)
{
    return parent->findChild<Widget *>(name);
}

// Texts of the card's plan_feature labels, in the order findChildren returns them, for comparison
// with an expected list.
QStringList featureTexts(PlanCard *card)
{
    QStringList texts;
    for (QLabel *label : card->findChildren<QLabel *>(QStringLiteral("plan_feature")))
        texts.append(label->text());
    return texts;
}

// Reads each card's selected dynamic property, for example {false, false, true} after select(2),
// so tests can check that exactly one card is marked.
QList<bool> selectionOf(const PlanCardRow &cards)
{
    QList<bool> selected;
    for (int index = 0; index < cards.count(); ++index)
        selected.append(cards.card(index)->property("selected").toBool());
    return selected;
}

} // namespace

class PlanCardTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void cardsShowThePlans();
    void mouseReleaseAnywhereOnACardSelectsIt_data();
    void mouseReleaseAnywhereOnACardSelectsIt();
    void keyboardSelects_data();
    void keyboardSelects();
    void selectedCardIsOutlined();
    void selectionOutsideThePlansIsIgnored();
    void newPlansReplaceTheCards();
    void windowCanFilterTheCardInput();
    void paymentMethodButtons();
    void clickedPaymentMethodIsRemembered();

private:
    QTemporaryDir m_home;
};

// Fusion draws widgets the same way on every platform, which the pixel check in
// selectedCardIsOutlined relies on.
void PlanCardTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

// The duration in days becomes the heading: 31 gives one month and 365 one year, while 90 stays in
// days, and the nameless plan shows only that. Prices get two decimals, so 9.9 becomes US$9.90.
// The accessible name joins duration and price. The monthly plan has no features and gets a single
// validity line instead.
void PlanCardTest::cardsShowThePlans()
{
    PurchaseRows rows;
    rows.cards->setPlans(catalogue(kThreePlans).plans);
    rows.show();
    QCOMPARE(rows.cards->count(), 3);
    // Fresh cards start with nothing selected.
    QCOMPARE(rows.cards->selectedIndex(), -1);

    const QStringList headings{QStringLiteral("月度会员 · 1个月"), QStringLiteral("年度会员 · 1年"), QStringLiteral("90天")};
    const QStringList prices{QStringLiteral("US$9.90"), QStringLiteral("US$79.00"), QStringLiteral("US$25.00")};
    const QStringList names{QStringLiteral("1个月，US$9.90"), QStringLiteral("1年，US$79.00"), QStringLiteral("90天，US$25.00")};
    const QList<QStringList> features{{QStringLiteral("会员有效期：1个月")},
                                      {QStringLiteral("全部线路"), QStringLiteral("不限流量"), QStringLiteral("优先客服")},
                                      {QStringLiteral("全部线路")}};
    for (int index = 0; index < 3; ++index) {
        PlanCard *card = rows.cards->card(index);
        QCOMPARE(card->objectName(), QStringLiteral("plan_card"));
        QCOMPARE(card->parentWidget(), &rows);
        QCOMPARE(card->property("planIndex").toInt(), index);
        QCOMPARE(card->property("selected").toBool(), false);
        QCOMPARE(card->accessibleName(), names.at(index));
        QCOMPARE(card->minimumHeight(), 210);
        QCOMPARE(card->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(card->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(child<QLabel>(card, QStringLiteral("plan_duration"))->text(), headings.at(index));
        QCOMPARE(child<QLabel>(card, QStringLiteral("plan_price"))->text(), prices.at(index));
        QCOMPARE(child<QLabel>(card, QStringLiteral("plan_selection"))->text(), QStringLiteral("○"));
        QCOMPARE(child<QLabel>(card, QStringLiteral("plan_badge")) != nullptr, index == 1);
        QCOMPARE(featureTexts(card), features.at(index));
        // Every label passes mouse events through to the card and shows its text as plain text,
        // never as rich text.
        for (QLabel *label : card->findChildren<QLabel *>()) {
            QVERIFY2(label->testAttribute(Qt::WA_TransparentForMouseEvents), qPrintable(label->objectName()));
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        auto *details = child<QScrollArea>(card, QStringLiteral("plan_details"));
        QCOMPARE(details->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // The details scroll area's viewport and inner widget carry the same planIndex as their
        // card.
        QCOMPARE(details->viewport()->property("planIndex").toInt(), index);
        QCOMPARE(details->widget()->property("planIndex").toInt(), index);
    }
    QCOMPARE(child<QLabel>(rows.cards->card(1), QStringLiteral("plan_badge"))->text(), QStringLiteral("推荐"));
    // Equal stretch: the cards share the row evenly.
    QCOMPARE(rows.cards->card(0)->width(), rows.cards->card(2)->width());
}

// Each row clicks one card, either on its bare surface (empty target) or on a named child label,
// and expects that card to be selected either way.
void PlanCardTest::mouseReleaseAnywhereOnACardSelectsIt_data()
{
    QTest::addColumn<int>("cardIndex");
    QTest::addColumn<QString>("target");

    QTest::newRow("card itself") << 0 << QString();
    QTest::newRow("price") << 2 << QStringLiteral("plan_price");
    QTest::newRow("heading") << 1 << QStringLiteral("plan_duration");
    QTest::newRow("badge") << 1 << QStringLiteral("plan_badge");
    QTest::newRow("feature line") << 2 << QStringLiteral("plan_feature");
}

void PlanCardTest::mouseReleaseAnywhereOnACardSelectsIt()
{
    QFETCH(int, cardIndex);
    QFETCH(QString, target);
    PurchaseRows rows;
    rows.cards->setPlans(catalogue(kThreePlans).plans);
    rows.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rows));
    QSignalSpy selected(rows.cards, &PlanCardRow::planSelected);

    PlanCard *card = rows.cards->card(cardIndex);
    QWidget *widget = target.isEmpty() ? card : child<QWidget>(card, target);
    QVERIFY(widget);
    if (target.isEmpty()) {
        // The card's bottom margin, below its feature list.
        QTest::mouseClick(rows.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          card->mapTo(&rows, QPoint(card->width() / 2, card->height() - 6)));
    } else {
        rows.clickOn(widget);
    }
    // One planSelected signal, carrying the clicked card's index.
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().at(0).toInt(), cardIndex);
    QCOMPARE(rows.cards->selectedIndex(), cardIndex);
    // Only the clicked card is selected and shows the filled indicator; every other card keeps the
    // hollow one.
    for (int index = 0; index < rows.cards->count(); ++index) {
        PlanCard *each = rows.cards->card(index);
        QCOMPARE(each->isSelected(), index == cardIndex);
        QCOMPARE(child<QLabel>(each, QStringLiteral("plan_selection"))->text(),
                 index == cardIndex ? QStringLiteral("●") : QStringLiteral("○"));
    }
}

// Space and Return select the focused card. Left and Right select and focus the neighbour, clamped
// at the ends, so Left on card 0 selects card 0. Up, Down and letters are not taken: selection
// stays at -1 and focus stays put.
void PlanCardTest::keyboardSelects_data()
{
    QTest::addColumn<int>("focused");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("selected"); // -1: nothing selected, the key went on
    QTest::addColumn<int>("focusAfter");

    QTest::newRow("Space") << 1 << int(Qt::Key_Space) << 1 << 1;
    QTest::newRow("Return") << 2 << int(Qt::Key_Return) << 2 << 2;
    QTest::newRow("Right") << 0 << int(Qt::Key_Right) << 1 << 1;
    QTest::newRow("Left") << 2 << int(Qt::Key_Left) << 1 << 1;
    QTest::newRow("Left on the first card") << 0 << int(Qt::Key_Left) << 0 << 0;
    QTest::newRow("Right on the last card") << 2 << int(Qt::Key_Right) << 2 << 2;
    QTest::newRow("Up goes on") << 1 << int(Qt::Key_Up) << -1 << 1;
    QTest::newRow("Down goes on") << 1 << int(Qt::Key_Down) << -1 << 1;
    QTest::newRow("a letter goes on") << 1 << int(Qt::Key_A) << -1 << 1;
}

void PlanCardTest::keyboardSelects()
{
    QFETCH(int, focused);
    QFETCH(int, key);
    QFETCH(int, selected);
    QFETCH(int, focusAfter);
    PurchaseRows rows;
    rows.cards->setPlans(catalogue(kThreePlans).plans);
    rows.show();
    rows.activateWindow();
    // hasFocus needs an active window, so the test waits for activation before focusing the card.
    QVERIFY(QTest::qWaitForWindowActive(&rows));
    rows.cards->card(focused)->setFocus();
    QTRY_VERIFY(rows.cards->card(focused)->hasFocus());
    QSignalSpy selections(rows.cards, &PlanCardRow::planSelected);

    QTest::keyClick(rows.cards->card(focused), Qt::Key(key));
    QCOMPARE(rows.cards->selectedIndex(), selected);
    // A signal is expected exactly when a card got selected.
    QCOMPARE(selections.size(), selected < 0 ? 0 : 1);
    QTRY_VERIFY(rows.cards->card(focusAfter)->hasFocus());
    if (selected >= 0)
        QCOMPARE(selectionOf(*rows.cards).count(true), 1);
}

// Pixels come from a window grab over the card's geometry, at half its height in columns 0 and 1.
// A selected card shows the accent in both columns, so its outline is at least two pixels wide.
// Only column 0 is checked on plain cards.
void PlanCardTest::selectedCardIsOutlined()
{
    PurchaseRows rows;
    rows.cards->setPlans(catalogue(kThreePlans).plans);
    rows.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rows));
    // The focus frame would cover the border under test.
    if (QWidget *focused = QApplication::focusWidget())
        focused->clearFocus();
    auto borderOf = [&rows](int index) {
        PlanCard *card = rows.cards->card(index);
        const QImage pixels = rows.grab(card->geometry()).toImage();
        return QList<QColor>{pixels.pixelColor(0, card->height() / 2), pixels.pixelColor(1, card->height() / 2)};
    };
    QCOMPARE(borderOf(1).first(), kPlainBorder);

    // Selecting card 1 outlines it and leaves card 0 plain; selecting card 0 then moves the
    // outline back.
    rows.cards->select(1);
    QCOMPARE(borderOf(1), (QList<QColor>{kAccent, kAccent}));
    QCOMPARE(borderOf(0).first(), kPlainBorder);

    rows.cards->select(0);
    QCOMPARE(borderOf(0), (QList<QColor>{kAccent, kAccent}));
    QCOMPARE(borderOf(1).first(), kPlainBorder);
}

// Indexes 3 and -1 fall outside the three plans, so neither emits a signal and the selection and
// marks stay on card 2.
void PlanCardTest::selectionOutsideThePlansIsIgnored()
{
    PurchaseRows rows;
    rows.cards->setPlans(catalogue(kThreePlans).plans);
    rows.cards->select(2);
    QSignalSpy selections(rows.cards, &PlanCardRow::planSelected);
    rows.cards->select(3);
    rows.cards->select(-1);
    QCOMPARE(selections.size(), 0);
    QCOMPARE(rows.cards->selectedIndex(), 2);
    QCOMPARE(selectionOf(*rows.cards), (QList<bool>{false, false, true}));

    // Selecting the selected plan again still reports it: the window refreshes its buttons.
    rows.cards->select(2);
    QCOMPARE(selections.size(), 1);
}

// New plans drop the selection and rebuild the cards, and 730 days gives a two-year heading. Old
// cards may be deleted later, hence the polls. An empty list leaves no cards, and card(0) is then
// null.
void PlanCardTest::newPlansReplaceTheCards()
{
    PurchaseRows rows;
    rows.cards->setPlans(catalogue(kThreePlans).plans);
    rows.cards->select(1);
    QPointer<PlanCard> old = rows.cards->card(0);

    rows.cards->setPlans(catalogue(R"({"plans": [{"brallenserviceID": 9, "price": 5, "duration": 730}]})").plans);
    QCOMPARE(rows.cards->count(), 1);
    QCOMPARE(rows.cards->selectedIndex(), -1);
    QCOMPARE(child<QLabel>(rows.cards->card(0), QStringLiteral("plan_duration"))->text(), QStringLiteral("2年"));
    QTRY_VERIFY(old.isNull());
    QCOMPARE(rows.findChildren<PlanCard *>().size(), 1);

    rows.cards->setPlans({});
    QCOMPARE(rows.cards->count(), 0);
    QVERIFY(!rows.cards->card(0));
    QTRY_COMPARE(rows.findChildren<PlanCard *>().size(), 0);
}

// With the window as filter, the click on card 2's feature line and the Left key both pass through
// eventFilter and still change the selection, first to 2 and then to 1, giving a count of 2.
void PlanCardTest::windowCanFilterTheCardInput()
{
    PurchaseRows rows(/*windowFilters=*/true);
    rows.cards->setPlans(catalogue(kThreePlans).plans);
    rows.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rows));
    rows.clickOn(child<QWidget>(rows.cards->card(2), QStringLiteral("plan_feature")));
    QCOMPARE(rows.cards->selectedIndex(), 2);
    QTest::keyClick(rows.cards->card(2), Qt::Key_Left);
    QCOMPARE(rows.cards->selectedIndex(), 1);
    QCOMPARE(rows.filteredByWindow, 2);
}

// A stored last method of wallet doesn't check a button on setMethods by itself.
// initialPaymentMethodIndex finds its position, 1, and check applies it without emitting
// methodChosen.
void PlanCardTest::paymentMethodButtons()
{
    PurchaseRows rows;
    const PlanCatalogue plans = catalogue(kThreePlans);
    setSettingString(QString::fromLatin1(kLastPaymentMethodKey), QStringLiteral("wallet"));
    rows.methods->setMethods(plans.paymentMethods);
    QSignalSpy chosen(rows.methods, &PaymentMethodGroup::methodChosen);
    QCOMPARE(rows.methods->count(), 2);
    QCOMPARE(rows.methods->checkedIndex(), -1);
    QVERIFY(!rows.methods->checkedMethod());

    // Buttons are found by the object name method, one per payment method.
    const QList<QAbstractButton *> buttons = rows.findChildren<QAbstractButton *>(QStringLiteral("method"));
    QCOMPARE(buttons.size(), 2);
    QCOMPARE(rows.methods->button(0)->text(), QStringLiteral("银行卡"));
    QCOMPARE(rows.methods->button(1)->text(), QStringLiteral("电子钱包"));
    for (QAbstractButton *button : buttons) {
        QVERIFY(button->isCheckable());
        QVERIFY(button->minimumWidth() >= 110 && button->minimumHeight() >= 38);
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(button->focusPolicy(), Qt::StrongFocus);
    }

    // The initial choice checks without counting as a choice of the user.
    rows.methods->check(plans.initialPaymentMethodIndex());
    QCOMPARE(rows.methods->checkedIndex(), 1);
    QCOMPARE(rows.methods->checkedMethod()->id, QStringLiteral("wallet"));
    QCOMPARE(chosen.size(), 0);

    // New methods replace the buttons.
    QPointer<QAbstractButton> old = rows.methods->button(0);
    // "{}" gives the catalogue's single default method; replacing the methods clears the check,
    // and the old buttons are deleted, possibly later.
    rows.methods->setMethods(catalogue("{}").paymentMethods);
    QCOMPARE(rows.methods->count(), 1);
    QCOMPARE(rows.methods->button(0)->text(), QStringLiteral("在线支付"));
    QCOMPARE(rows.methods->checkedIndex(), -1);
    QTRY_VERIFY(old.isNull());
    QCOMPARE(rows.findChildren<QAbstractButton *>(QStringLiteral("method")).size(), 1);

    rows.methods->setMethods({});
    QCOMPARE(rows.methods->count(), 0);
    QVERIFY(!rows.methods->checkedMethod());
}

// The stored method is cleared first and button 0 is checked in code, so the click on button 1 is
// the only choice made through the mouse.
void PlanCardTest::clickedPaymentMethodIsRemembered()
{
    PurchaseRows rows;
    rows.methods->setMethods(catalogue(kThreePlans).paymentMethods);
    rows.show();
    QVERIFY(QTest::qWaitForWindowExposed(&rows));
    setSettingString(QString::fromLatin1(kLastPaymentMethodKey), QString());
    rows.methods->check(0);
    QSignalSpy chosen(rows.methods, &PaymentMethodGroup::methodChosen);
    QString storedWhenChosen;
    // The lambda reads the setting while methodChosen is being emitted, showing that the id is
    // stored before listeners hear of the choice.
    connect(rows.methods, &PaymentMethodGroup::methodChosen, this,
            [&storedWhenChosen] { storedWhenChosen = settingString(QString::fromLatin1(kLastPaymentMethodKey)); });

    // Clicking button 1 emits index 1, stores wallet and unchecks button 0.
    rows.clickOn(rows.methods->button(1));
    QCOMPARE(chosen.size(), 1);
    QCOMPARE(chosen.first().at(0).toInt(), 1);
    QCOMPARE(storedWhenChosen, QStringLiteral("wallet"));
    QCOMPARE(rows.methods->checkedIndex(), 1);
    QVERIFY(!rows.methods->button(0)->isChecked());

    // Exclusive: a click on the checked button keeps it checked.
    rows.clickOn(rows.methods->button(1));
    QCOMPARE(rows.methods->checkedIndex(), 1);

    // The single default method is remembered as the empty id.
    rows.methods->setMethods(catalogue("{}").paymentMethods);
    // The new button has to be shown before clickOn can map and click it.
    QTRY_VERIFY(rows.methods->button(0)->isVisible());
    rows.clickOn(rows.methods->button(0));
    QCOMPARE(settingString(QString::fromLatin1(kLastPaymentMethodKey)), QString());
    QCOMPARE(rows.methods->checkedIndex(), 0);
}

WINDOW_TEST_MAIN(PlanCardTest)
#include "tst_plancard.moc"
