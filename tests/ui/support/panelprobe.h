#pragma once

#include <QString>

class QWidget;

// The text of the child label or button `objectName` of `window`.
QString widgetText(QWidget *window, const QString &objectName);
