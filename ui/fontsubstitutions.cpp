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
}
