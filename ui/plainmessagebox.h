#pragma once

#include <QString>

class QWidget;

// Message boxes whose text is shown as plain text: what they show often comes from the
// service, which must not be able to format or link anything in the client.

// A modal warning box with one OK button.
void showPlainWarning(QWidget *parent, const QString &title, const QString &text);

// A modal question box with Yes and No buttons labelled `yesText` and `noText`; true
// when Yes was pressed (closing the box counts as No).
bool askPlainQuestion(QWidget *parent, const QString &title, const QString &text, const QString &yesText,
                      const QString &noText);
