#include "ui/servicetext.h"

#include <QTextDocument>

namespace {

constexpr QChar kFirstStrongIsolate(0x2068);
constexpr QChar kPopDirectionalIsolate(0x2069);

// The isolate initiators and their terminator: one of the service's own would close ours
// or leave it open past its end.
bool isIsolateControl(QChar character)
{
    return character.unicode() >= 0x2066 && character.unicode() <= 0x2069;
}

// Paragraph separators in the bidirectional sense: an isolate ends at each of them.
bool isParagraphBreak(QChar character)
{
    return character.direction() == QChar::DirB;
}

} // namespace

QString isolatedServiceText(const QString &text)
{
    QString isolated;
    isolated.reserve(text.size() + 2);
    isolated.append(kFirstStrongIsolate);
    for (const QChar character : text) {
        if (isIsolateControl(character))
            continue;
        isolated.append(isParagraphBreak(character) ? QChar(QLatin1Char(' ')) : character);
    }
    isolated.append(kPopDirectionalIsolate);
    return isolated;
}

QString plainToolTip(const QString &text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text;
}
