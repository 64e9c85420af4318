#include "ui/support/modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

ModalAnswerer::ModalAnswerer(QObject *parent)
    : QObject(parent)
{
    // Polling the active modal widget is the only hook Qt gives for a box that runs its own
    // event loop inside exec(); 10 ms keeps tests quick without busy-waiting.
    m_poll.setInterval(10);
    connect(&m_poll, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_poll.start();
}

void ModalAnswerer::answerNext(const QString &buttonText)
{
    m_answers.append(buttonText);
}

void ModalAnswerer::holdNext(std::function<void()> whileOpen, std::function<bool()> until)
{
    m_holdNext = true;
    m_whileHeld = std::move(whileOpen);
    m_holdUntil = std::move(until);
}

QAbstractButton *ModalAnswerer::findButton(QWidget *box, const QString &text)
{
    const auto buttons = box->findChildren<QAbstractButton *>();
    if (!text.isEmpty()) {
        for (QAbstractButton *button : buttons) {
            if (button->text() == text && button->isVisible())
                return button;
        }
        return nullptr;
    }
    if (auto *messageBox = qobject_cast<QMessageBox *>(box)) {
        if (QAbstractButton *button = messageBox->defaultButton())
            return button;
        if (QAbstractButton *button = messageBox->escapeButton())
            return button;
    }
    for (QAbstractButton *button : buttons) {
        auto *push = qobject_cast<QPushButton *>(button);
        if (push && push->isDefault() && push->isVisible())
            return push;
    }
    for (QAbstractButton *button : buttons) {
        if (button->isVisible())
            return button;
    }
    return nullptr;
}

void ModalAnswerer::poll()
{
    QWidget *box = QApplication::activeModalWidget();
    if (!box || !box->isVisible())
        return;
    if (box == m_held) {
        // Recorded when it appeared; pressed once what it waits for has happened.
        if (!m_holdUntil())
            return;
        m_held.clear();
        m_lastHandled = box;
        if (QAbstractButton *button = findButton(box, QString()))
            button->click();
        else
            box->close();
        return;
    }
    if (box == m_lastHandled)
        return;
    // A modal window the test showed itself (an application-modal dialog under test) is
    // the active modal widget too: pressing its buttons would drive the test's own subject.
    // Such windows are answered only when the queued answer names one of their buttons.
    if (!qobject_cast<QMessageBox *>(box)) {
        if (m_answers.isEmpty() || m_answers.constFirst().isEmpty() || !findButton(box, m_answers.constFirst()))
            return;
    }

    Box record;
    record.className = QString::fromLatin1(box->metaObject()->className());
    record.title = box->windowTitle();
    if (auto *messageBox = qobject_cast<QMessageBox *>(box))
        record.text = messageBox->text();
    for (QAbstractButton *button : box->findChildren<QAbstractButton *>()) {
        if (button->isVisible() && !button->text().isEmpty())
            record.buttons.append(button->text());
    }

    if (m_holdNext && qobject_cast<QMessageBox *>(box)) {
        m_holdNext = false;
        m_held = box;
        m_seen.append(record);
        // Run from this timer slot, so that what it delivers arrives inside the box's loop.
        m_whileHeld();
        return;
    }

    const QString wanted = m_answers.isEmpty() ? QString() : m_answers.takeFirst();
    QAbstractButton *button = findButton(box, wanted);
    if (!button)
        button = findButton(box, QString());
    m_lastHandled = box;
    m_seen.append(record);
    if (button)
        button->click();
    else
        box->close();
}
