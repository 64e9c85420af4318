#include "ui/placeholdertint.h"

#include <QEvent>
#include <QLineEdit>

void PlaceholderTint::watch(QLineEdit *edit)
{
    if (edit->findChild<PlaceholderTint *>(QString(), Qt::FindDirectChildrenOnly))
        return;
    new PlaceholderTint(edit);
    tint(edit);
}

PlaceholderTint::PlaceholderTint(QLineEdit *edit)
    : QObject(edit)
{
    edit->installEventFilter(this);
}

bool PlaceholderTint::eventFilter(QObject *watched, QEvent *event)
{
    // The style sheet writes the palette when it polishes the edit, and again whenever
    // a property it selects on changes; each time ends in a palette change.
    if (event->type() == QEvent::PaletteChange)
        tint(static_cast<QLineEdit *>(watched));
    return false;
}

void PlaceholderTint::tint(QLineEdit *edit)
{
    QPalette palette = edit->palette();
    bool changed = false;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        QColor hint = palette.color(group, QPalette::Text);
        hint.setAlphaF(hint.alphaF() / 2);
        if (palette.color(group, QPalette::PlaceholderText) != hint) {
            palette.setColor(group, QPalette::PlaceholderText, hint);
            changed = true;
        }
    }
    // Only a real change is written back, which ends the round of palette changes.
    if (changed)
        edit->setPalette(palette);
}
