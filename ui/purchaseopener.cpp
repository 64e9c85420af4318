#include "ui/purchaseopener.h"

#include "ui/currentwindow.h"
#include "ui/pricelistwindow.h"
#include "ui/windowplacement.h"

#include <QWidget>

PurchaseOpener::PurchaseOpener(QWidget *panel)
    : QObject(panel)
    , m_panel(panel)
{
}

void PurchaseOpener::open()
{
    CurrentWindow::instance()->keepRunning();
    auto *window = new PriceListWindow();
    placeWindow(window, m_panel->pos());
    connect(window, &PriceListWindow::tokenInvalidFromPriceWindow, this, &PurchaseOpener::tokenRefused);
    connect(window, &PriceListWindow::paymentConfirmed, this, &PurchaseOpener::paymentConfirmed);
    connect(this, &PurchaseOpener::closeRequested, window, &PriceListWindow::close);
    connect(window, &PriceListWindow::priceWindowClose, this, &PurchaseOpener::removeDimOverlay);
    window->show();
    window->loadCatalogue();
    setDimOverlay(true);
    // The overlay is a window of its own shown last: the purchase window goes back on
    // top of it, or the dimmed layer would take its clicks.
    window->raise();
    window->activateWindow();
}

void PurchaseOpener::setDimOverlay(bool shown)
{
    if (!shown) {
        if (m_dimOverlay) {
            m_dimOverlay->hide();
            m_dimOverlay->deleteLater();
        }
        return;
    }
    if (!m_dimOverlay) {
        m_dimOverlay = new QWidget(m_panel);
        m_dimOverlay->setObjectName(QStringLiteral("dim_overlay"));
        // A window of its own laid over the panel, not a child drawn inside it.
        m_dimOverlay->setWindowFlags(m_panel->windowFlags() | Qt::Window | Qt::FramelessWindowHint);
    }
    m_dimOverlay->setGeometry(m_panel->geometry());
    m_dimOverlay->setWindowOpacity(0.3);
    m_dimOverlay->show();
}

void PurchaseOpener::removeDimOverlay()
{
    setDimOverlay(false);
}
