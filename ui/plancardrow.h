#pragma once

#include "ui/plancard.h"

#include <QList>
#include <QObject>
#include <QPointer>

struct Plan;
class QBoxLayout;
class QEvent;

// The plan cards of the purchase window, side by side with equal stretch in the row
// layout it is given, and the one selected plan among them.
//
// Input: a mouse-button release on a card (or inside its feature list) selects that
// plan; on a focused card Space and Return select it, Left and Right select the
// neighbouring plan (clamped to the first and last) and move the focus to its card.
// These events are consumed; every other one goes on as usual. The events reach
// handleInput() through the input filter object: the row itself by default, or the
// window when it passes itself and calls handleInput() from its own eventFilter().
class PlanCardRow : public QObject
{
    Q_OBJECT

public:
    // `row` belongs to the caller's layout; the cards become children of its parent widget.
    explicit PlanCardRow(QBoxLayout *row, QObject *inputFilter = nullptr, QObject *parent = nullptr);

    // Deletes the old cards and builds one per plan, none selected.
    void setPlans(const QList<Plan> &plans);
    void clear();

    int count() const { return m_cards.size(); }
    PlanCard *card(int index) const;
    // -1 until a plan is selected.
    int selectedIndex() const { return m_selectedIndex; }

    // Selects plan `index` and emits planSelected(); an index outside the plans is ignored.
    void select(int index);

    // True when the event was card input and has been handled.
    bool handleInput(QObject *watched, QEvent *event);

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void planSelected(int index);

private:
    bool handleKey(PlanCard *card, int key);

    QPointer<QBoxLayout> m_row;
    QPointer<QObject> m_inputFilter;
    QList<QPointer<PlanCard>> m_cards;
    int m_selectedIndex = -1;
};
