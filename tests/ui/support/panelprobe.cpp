#include "ui/support/panelprobe.h"

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <QtMath>

namespace {

bool near(const QColor &a, const QColor &b, int tolerance = 40)
{
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

int connectionButtonLook(QWidget *button)
{
    const QImage image = button->grab().toImage();
    const qreal scale = image.width() / qreal(button->width());
    auto pixel = [&](qreal x, qreal y) { return QColor(image.pixel(int(x * scale), int(y * scale))); };

    const QColor accent(QStringLiteral("#148579"));
    if (near(pixel(30, 82), accent))
        return 2;
    if (near(pixel(81, 64), QColor(QStringLiteral("#B85C52"))))
        return 3;
    // The busy arc runs on the outer ring, a circle of radius 76 around the centre.
    for (int degrees = 0; degrees < 360; degrees += 5) {
        const qreal angle = qDegreesToRadians(qreal(degrees));
        if (near(pixel(82 + 76 * qCos(angle), 82 - 76 * qSin(angle)), accent, 90))
            return 1;
    }
    return 0;
}

QString widgetText(QWidget *window, const QString &objectName)
{
    if (auto *label = window->findChild<QLabel *>(objectName))
        return label->text();
    if (auto *button = window->findChild<QAbstractButton *>(objectName))
        return button->text();
    return QStringLiteral("<no widget %1>").arg(objectName);
}
