#include "ui/plainmessagebox.h"

#include <QAbstractButton>

namespace {

// The client speaks Chinese throughout; Qt's own button labels would be the only English
// words in its boxes.
void labelStandardButtons(QMessageBox *box)
{
    const struct {
        QMessageBox::StandardButton button;
        const char *text;
    } labels[] = {
        {QMessageBox::Ok, "确定"},
        {QMessageBox::Cancel, "取消"},
        {QMessageBox::Yes, "是"},
        {QMessageBox::No, "否"},
        {QMessageBox::Close, "关闭"},
    };
    for (const auto &label : labels) {
        if (QAbstractButton *button = box->button(label.button))
            button->setText(QString::fromUtf8(label.text));
    }
}

} // namespace

QMessageBox::StandardButton showPlainMessage(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                             const QString &text, QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    labelStandardButtons(&box);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
