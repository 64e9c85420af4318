#pragma once

#include <QObject>

class QLineEdit;

// The style sheet gives line edits one text colour, and Qt 5 paints the placeholder in it
// too, so a hint like "请输入密码" reads as if it had been typed. This keeps each watched
// edit's placeholder at half the strength of its text, whatever the style sheet sets later.
class PlaceholderTint : public QObject
{
    Q_OBJECT
public:
    // Watches `edit` for as long as it lives; the tint belongs to the edit.
    static void watch(QLineEdit *edit);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit PlaceholderTint(QLineEdit *edit);
    static void tint(QLineEdit *edit);
};
