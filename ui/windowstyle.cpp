/*
 * Gives a widget the client's font and the style sheet from the resources, then has every line
 * edit's placeholder tinted.
 */
#include "ui/windowstyle.h"

#include "ui/fontsubstitutions.h"
#include "ui/placeholdertint.h"

#include <QFile>
#include <QFont>
#include <QLineEdit>
#include <QWidget>

void applyWindowStyle(QWidget *widget)
{
    installFontSubstitutions();
    widget->setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));

    QFile styleSheet(QStringLiteral(":/styles/app.qss"));
    // If the resource cannot be opened, the widget keeps the font but gets no style sheet and no
    // tinting.
    if (!styleSheet.open(QIODevice::ReadOnly))
        return;
    widget->setStyleSheet(QString::fromUtf8(styleSheet.readAll()));
    // Only line edits that already exist are watched.
    for (QLineEdit *edit : widget->findChildren<QLineEdit *>())
        PlaceholderTint::watch(edit);
}
