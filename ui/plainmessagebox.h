#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Shows a modal message box whose text is never read as rich text, so text that came
// from the service cannot inject markup or links, and is cut by cutServiceText()
// (service/apiformat.h) to a few hundred characters. Returns the button pressed, or NoButton
// when the parent was deleted while the box ran: a caller that is the parent (or owned by
// it) must check through a QPointer that it still exists before touching itself again.
QMessageBox::StandardButton showPlainMessage(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                             const QString &text,
                                             QMessageBox::StandardButtons buttons = QMessageBox::Ok);
