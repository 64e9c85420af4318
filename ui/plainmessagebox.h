#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Shows a modal message box whose text is never read as rich text, so text that came
// from the service cannot inject markup or links. Returns the button pressed.
QMessageBox::StandardButton showPlainMessage(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                             const QString &text,
                                             QMessageBox::StandardButtons buttons = QMessageBox::Ok);
