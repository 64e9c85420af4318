/*
 * Keeps the method list and an exclusive QButtonGroup in step. setMethods() replaces both, giving
 * each button its list index as group id, so checkedIndex(), checkedMethod() and the clicked id
 * all index m_methods directly. A click on a valid id stores the method's id before emitting
 * methodChosen().
 */
#include "ui/paymentmethodgroup.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QPushButton>

PaymentMethodGroup::PaymentMethodGroup(QBoxLayout *row, QObject *parent)
    : QObject(parent), m_row(row), m_group(new QButtonGroup(this))
{
    m_group->setExclusive(true);
    connect(m_group, &QButtonGroup::idClicked, this, &PaymentMethodGroup::onButtonClicked);
}

void PaymentMethodGroup::clear()
{
    const QList<QAbstractButton *> buttons = m_group->buttons();
    for (QAbstractButton *button : buttons) {
        m_group->removeButton(button);
        button->hide();
        // Hidden now and deleted later, so this may run from a button's own click.
        button->deleteLater();
    }
    m_methods.clear();
}

void PaymentMethodGroup::setMethods(const QList<PaymentMethod> &methods)
{
    clear();
    // Without a row layout the group stays empty and count() is 0.
    if (!m_row)
        return;
    m_methods = methods;
    for (int index = 0; index < methods.size(); ++index) {
        auto *button = new QPushButton(methods.at(index).label, m_row->parentWidget());
        button->setObjectName(QStringLiteral("method"));
        button->setCheckable(true);
        button->setMinimumSize(110, 38);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::StrongFocus);
        m_group->addButton(button, index);
        m_row->addWidget(button);
    }
}

QAbstractButton *PaymentMethodGroup::button(int index) const
{
    return m_group->button(index);
}

int PaymentMethodGroup::checkedIndex() const
{
    return m_group->checkedId();
}

const PaymentMethod *PaymentMethodGroup::checkedMethod() const
{
    const int index = checkedIndex();
    // A checked id outside the list gives nullptr rather than a bad reference.
    return index >= 0 && index < m_methods.size() ? &m_methods.at(index) : nullptr;
}

void PaymentMethodGroup::check(int index)
{
    if (QAbstractButton *target = m_group->button(index))
        target->setChecked(true);
}

void PaymentMethodGroup::onButtonClicked(int index)
{
    if (index < 0 || index >= m_methods.size())
        return;
    rememberPaymentMethodId(m_methods.at(index).id);
    emit methodChosen(index);
}
