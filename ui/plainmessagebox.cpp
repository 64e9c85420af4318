#include "ui/plainmessagebox.h"

#include "service/apiformat.h"

#include <QAbstractButton>
#include <QPointer>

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
    // The box lives on the heap: when its parent window is deleted while the box runs
    // (a session change, a refused token, the window's own deleteLater), Qt deletes the box
    // with it, and a box on this stack frame would then be freed a second time.
    // Whatever the service sent (an error page, a runaway message) reaches the box cut
    // to a readable size: a box with megabytes of text takes the window down with it.
    QPointer<QMessageBox> box = new QMessageBox(icon, title, cutServiceText(text), buttons, parent);
    box->setTextFormat(Qt::PlainText);
    labelStandardButtons(box);
    const int pressed = box->exec();
    if (!box)
        return QMessageBox::NoButton;
    delete box;
    return static_cast<QMessageBox::StandardButton>(pressed);
}
