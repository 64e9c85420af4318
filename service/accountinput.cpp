/*
 * Tests typed text against one fixed email pattern, compiled once and reused by every call.
 */
#include "service/accountinput.h"

#include <QRegularExpression>

bool isEmailAddress(const QString &text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9\\-_.]+@[a-zA-Z0-9\\-_]+\\.[a-zA-Z]+")));
    return pattern.match(text).hasMatch();
}
