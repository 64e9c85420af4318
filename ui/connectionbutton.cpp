// THROWAWAY STUB until the connection button branch is merged.
#include "ui/connectionbutton.h"
#include <QPainter>
ConnectionButton::ConnectionButton(QWidget *parent) : QPushButton(parent) { setFixedSize(164, 164); }
void ConnectionButton::setVisualState(int state) { m_visualState = state; update(); }
void ConnectionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent(m_visualState == 3 ? "#B85C52" : "#148579");
    if (m_visualState == 1) { painter.setPen(QPen(accent, 2.5)); painter.drawArc(QRectF(6, 6, 152, 152), 0, 1360); }
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_visualState == 2 ? accent : QColor("#F0F7F4"));
    painter.drawEllipse(QRectF(18, 18, 128, 128));
    painter.setPen(QPen(m_visualState == 2 ? QColor(Qt::white) : accent, 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(QRectF(59, 59, 44, 44), 2160, 4320);
    painter.drawLine(QPointF(81, 52), QPointF(81, 76));
}
