/*
 * Draws the round connect button by hand: a ring, a filled disc, a power symbol, and in the Busy
 * state a rotating arc. setVisualState picks the colours and starts the spinner timer only for
 * Busy. Each timer tick turns the arc and repaints. The focus handlers track whether focus came
 * from the keyboard, so the dashed focus ring shows only then.
 */
#include "ui/connectionbutton.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPen>

namespace {

// 5° every 25 ms turns the arc once every 72 ticks, about 1.8 s.
constexpr int kSpinnerIntervalMs = 25;
constexpr int kSpinnerStepDegrees = 5;
constexpr int kSpinnerSpanDegrees = 85;
// QPainter arc angles are in sixteenths of a degree.
constexpr int kSixteenths = 16;

const QColor kAccent(QStringLiteral("#148579"));
const QColor kFailedAccent(QStringLiteral("#B85C52"));
const QColor kRing(QStringLiteral("#E2EAE9"));
const QColor kConnectedRing(QStringLiteral("#CCEAE3"));
const QColor kDisc(QStringLiteral("#F0F7F4"));
const QColor kHoveredDisc(QStringLiteral("#E9F5F1"));
const QColor kPressedDisc(QStringLiteral("#DCEFEA"));

QPen strokePen(const QColor &colour, qreal width, Qt::PenStyle style, Qt::PenCapStyle cap)
{
    return QPen(QBrush(colour), width, style, cap, Qt::BevelJoin);
}

} // namespace

ConnectionButton::ConnectionButton(QWidget *parent)
    : QPushButton(parent)
{
    setFixedSize(164, 164);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("连接或断开"));
    setFocusPolicy(Qt::StrongFocus);
    m_spinnerTimer.setInterval(kSpinnerIntervalMs);
    connect(&m_spinnerTimer, &QTimer::timeout, this, &ConnectionButton::advanceSpinner);
}

// Setting the same state again returns early, so the spinner is not restarted. Any state other
// than Busy stops it.
void ConnectionButton::setVisualState(int state)
{
    if (state == m_visualState)
        return;
    m_visualState = state;
    if (state == Busy)
        m_spinnerTimer.start();
    else
        m_spinnerTimer.stop();
    update();
}

void ConnectionButton::advanceSpinner()
{
    // Wraps at 360, so the angle stays within 0–355.
    m_angle = (m_angle + kSpinnerStepDegrees) % 360;
    update();
}

void ConnectionButton::focusInEvent(QFocusEvent *event)
{
    // Focus by mouse click leaves the flag false, so no ring is drawn until a key is pressed.
    const Qt::FocusReason reason = event->reason();
    m_keyboardFocus = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
            || reason == Qt::ShortcutFocusReason;
    QPushButton::focusInEvent(event);
    update();
}

void ConnectionButton::focusOutEvent(QFocusEvent *event)
{
    m_keyboardFocus = false;
    QPushButton::focusOutEvent(event);
    update();
}

void ConnectionButton::keyPressEvent(QKeyEvent *event)
{
    // A button focused by the mouse shows its focus ring once the keyboard is used.
    m_keyboardFocus = true;
    QPushButton::keyPressEvent(event);
    update();
}

void ConnectionButton::paintEvent(QPaintEvent *)
{
    const bool connected = m_visualState == Connected;
    const QColor accent = m_visualState == Failed ? kFailedAccent : kAccent;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // At the fixed 164 px size, the outer ring spans 152 px inset by 6, and the disc spans 128 px,
    // 12 px inside it.
    const QRectF outer(6, 6, width() - 12, height() - 12);
    const QRectF inner = outer.adjusted(12, 12, -12, -12);

    painter.setBrush(Qt::NoBrush);
    painter.setPen(strokePen(connected ? kConnectedRing : kRing, 1.5, Qt::SolidLine, Qt::SquareCap));
    painter.drawEllipse(outer);

    if (m_visualState == Busy) {
        // Qt counts angles counter-clockwise, so a growing angle turns the arc clockwise.
        painter.setPen(strokePen(accent, 2.5, Qt::SolidLine, Qt::RoundCap));
        // The start angle is the negated turn, and the arc covers 85°.
        painter.drawArc(outer, -m_angle * kSixteenths, kSpinnerSpanDegrees * kSixteenths);
    }

    // When connected, the disc is filled with the accent colour regardless of pressed or hover.
    QColor disc = kDisc;
    if (connected)
        disc = accent;
    else if (isDown())
        disc = kPressedDisc;
    else if (underMouse())
        disc = kHoveredDisc;
    painter.setPen(Qt::NoPen);
    painter.setBrush(disc);
    painter.drawEllipse(inner);

    // Power symbol: an open circle with its gap at the top, and a stroke through the gap.
    const QPointF centre = rect().center();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(strokePen(connected ? QColor(Qt::white) : accent, 4, Qt::SolidLine, Qt::RoundCap));
    // The radius-22 arc starts at 135° and spans 270°, leaving the 90° gap from 45° to 135°
    // centred on the top. The stroke from 29 px to 5 px above the centre passes through that gap.
    painter.drawArc(QRectF(centre.x() - 22, centre.y() - 22, 44, 44), 135 * kSixteenths, 270 * kSixteenths);
    painter.drawLine(QPointF(centre.x(), centre.y() - 29), QPointF(centre.x(), centre.y() - 5));

    // The dashed ring sits 4 px outside the outer ring and is drawn only while focus came from the
    // keyboard.
    if (hasFocus() && m_keyboardFocus) {
        painter.setPen(strokePen(accent, 1.5, Qt::DashLine, Qt::SquareCap));
        painter.drawEllipse(outer.adjusted(-4, -4, 4, 4));
    }
}
