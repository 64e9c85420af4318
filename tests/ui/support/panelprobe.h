#pragma once

#include <QString>

class QWidget;

// Reads the main panel's widgets the way a user sees them.

// The look of the round connection button, from its pixels: 0 idle, 1 busy (an arc on
// the ring), 2 connected (filled disc), 3 failed (symbol in the failure colour).
int connectionButtonLook(QWidget *button);

// The text of the child label or button `objectName` of `window`.
QString widgetText(QWidget *window, const QString &objectName);
