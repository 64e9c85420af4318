#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

// Opens the purchase window over the panel and dims the panel while it is open.
class PurchaseOpener : public QObject
{
    Q_OBJECT

public:
    // `panel` owns this object and the dimmed layer over it.
    explicit PurchaseOpener(QWidget *panel);

    // Opens a purchase window at the panel's place and loads its plans.
    void open();
    // Shows or removes the dimmed layer over the panel.
    void setDimOverlay(bool shown);

signals:
    // Closes every purchase window opened here.
    void closeRequested();
    // Of a purchase window opened here: the service refused the session's token.
    void tokenRefused();
    // Of a purchase window opened here: an order has been paid.
    void paymentConfirmed();

private:
    void removeDimOverlay();

    QWidget *m_panel;
    QPointer<QWidget> m_dimOverlay;
};
