#include "ui/fontsubstitutions.h"

#include <QFont>
#include <QStringList>

void installFontSubstitutions()
{
    // Simplified Chinese faces, best first; the first one installed wins.
    const QStringList chineseFamilies{QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                                      QStringLiteral("Source Han Sans SC"), QStringLiteral("WenQuanYi Zen Hei")};
    for (const QString &family : {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei")}) {
        if (QFont::substitutes(family).isEmpty())
            QFont::insertSubstitutions(family, chineseFamilies);
    }
    // The log view's fixed-pitch face; Chinese text in it falls back to the faces above.
    const QString fixedPitch = QStringLiteral("Consolas");
    if (QFont::substitutes(fixedPitch).isEmpty())
        QFont::insertSubstitutions(fixedPitch, {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                                                QStringLiteral("Noto Sans Mono")});
}
