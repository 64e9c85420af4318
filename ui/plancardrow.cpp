/*
 * Keeps the list of plan cards in a caller's box layout and the one selected index. setPlans()
 * rebuilds the cards and installs the input filter on each card and on its inner objects;
 * handleInput() turns a mouse release into select() through planIndexOf(), and a key press on one
 * of its own cards into handleKey(). select() updates every card and then emits planSelected().
 * Cards are held through QPointer, so one deleted elsewhere is skipped rather than touched.
 */
#include "ui/plancardrow.h"

#include "service/plancatalogue.h"

#include <QBoxLayout>
#include <QKeyEvent>

#include <algorithm>

// With no filter given, the row filters its own cards, and eventFilter() forwards to
// handleInput().
PlanCardRow::PlanCardRow(QBoxLayout *row, QObject *inputFilter, QObject *parent)
    : QObject(parent), m_row(row), m_inputFilter(inputFilter ? inputFilter : this)
{
}

void PlanCardRow::clear()
{
    for (const QPointer<PlanCard> &card : qAsConst(m_cards)) {
        if (!card)
            continue;
        // deleteLater() waits for the event loop, so hiding first takes the old card out of the
        // layout and off screen at once.
        card->hide();
        card->deleteLater();
    }
    m_cards.clear();
    m_selectedIndex = -1;
}

void PlanCardRow::setPlans(const QList<Plan> &plans)
{
    clear();
    // The row layout is watched by QPointer; once it is gone the row simply stays empty.
    if (!m_row)
        return;
    for (int index = 0; index < plans.size(); ++index) {
        auto *card = new PlanCard(plans.at(index), index, m_row->parentWidget());
        // The card takes the key presses and the inner objects take the clicks, so all of them
        // need the same filter.
        card->installEventFilter(m_inputFilter);
        for (QObject *inner : card->inputObjects())
            inner->installEventFilter(m_inputFilter);
        m_row->addWidget(card, 1);
        m_cards.append(card);
    }
}

PlanCard *PlanCardRow::card(int index) const
{
    // Null for an index out of range or for a card that has already been deleted.
    return index >= 0 && index < m_cards.size() ? m_cards.at(index).data() : nullptr;
}

void PlanCardRow::select(int index)
{
    if (index < 0 || index >= m_cards.size())
        return;
    m_selectedIndex = index;
    // A card's planIndex equals its position in m_cards, because setPlans() gives both from the
    // same loop counter.
    for (const QPointer<PlanCard> &card : qAsConst(m_cards)) {
        if (card)
            card->setSelected(card->planIndex() == index);
    }
    // Emitted even when the index was already selected, so listeners re-run their checks on every
    // click.
    emit planSelected(index);
}

bool PlanCardRow::handleInput(QObject *watched, QEvent *event)
{
    // Selection follows the release, not the press, so a press that is dragged away still ends on
    // a release.
    if (event->type() == QEvent::MouseButtonRelease) {
        const int index = PlanCard::planIndexOf(watched);
        if (index < 0)
            return false;
        select(index);
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto *card = qobject_cast<PlanCard *>(watched);
        // The contains() check leaves out cards of another row sharing the filter, and it
        // guarantees m_cards is not empty, so the clamp range in handleKey() is valid.
        return card && m_cards.contains(card) && handleKey(card, static_cast<QKeyEvent *>(event)->key());
    }
    return false;
}

bool PlanCardRow::handleKey(PlanCard *card, int key)
{
    switch (key) {
    case Qt::Key_Space:
    case Qt::Key_Return:
        select(card->planIndex());
        return true;
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const int step = key == Qt::Key_Left ? -1 : 1;
        // With three cards, Left on card 0 gives clamp(-1, 0, 2) = 0 and Right on card 2 gives
        // clamp(3, 0, 2) = 2, so the edge card is selected again.
        const int neighbour = std::clamp(card->planIndex() + step, 0, static_cast<int>(m_cards.size()) - 1);
        select(neighbour);
        if (PlanCard *target = this->card(neighbour))
            target->setFocus(Qt::TabFocusReason);
        return true;
    }
    default:
        return false;
    }
}

bool PlanCardRow::eventFilter(QObject *watched, QEvent *event)
{
    return handleInput(watched, event) || QObject::eventFilter(watched, event);
}
