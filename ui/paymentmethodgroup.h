#pragma once

#include "service/plancatalogue.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QAbstractButton;
class QBoxLayout;
class QButtonGroup;

// The payment-method buttons of the purchase window: one checkable button per method
// (objectName "method", the method's label as text) in an exclusive group whose button
// ids are the methods' positions, laid out in the row layout it is given. A click
// remembers the method in the settings for the next purchase before methodChosen().
class PaymentMethodGroup : public QObject
{
    Q_OBJECT

public:
    explicit PaymentMethodGroup(QBoxLayout *row, QObject *parent = nullptr);

    // Deletes the old buttons and builds one per method, none checked.
    void setMethods(const QList<PaymentMethod> &methods);
    void clear();

    int count() const { return m_methods.size(); }
    QAbstractButton *button(int index) const;
    // -1 while no button is checked.
    int checkedIndex() const;
    // The checked method, valid until the next setMethods(); nullptr while none is.
    const PaymentMethod *checkedMethod() const;
    // Checks the button at `index` without a click (the initial choice); no signal.
    void check(int index);

signals:
    // The user clicked the method at `index`; it is already stored as the last one.
    void methodChosen(int index);

private:
    void onButtonClicked(int index);

    QPointer<QBoxLayout> m_row;
    QButtonGroup *m_group;
    QList<PaymentMethod> m_methods;
};
