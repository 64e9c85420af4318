/*
 * Looks up the child as a label first, then as any button, and otherwise returns a marker naming
 * the object.
 */
#include "ui/support/panelprobe.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

QString widgetText(QWidget *window, const QString &objectName)
{
    if (auto *label = window->findChild<QLabel *>(objectName))
        return label->text();
    if (auto *button = window->findChild<QAbstractButton *>(objectName))
        return button->text();
    return QStringLiteral("<no widget %1>").arg(objectName);
}
