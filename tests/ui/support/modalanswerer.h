#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>

class QAbstractButton;
class QWidget;

// Answers the modal boxes a window opens while a test drives it. Each answer names the
// text of the button to press ("重试", "确定", ...) or, when empty, presses the box's
// default (or only) button. Boxes are recognised when they become the application's active
// modal widget; the test waits for them with QTRY_ on answeredCount() or seen(), never blindly.
// Message boxes are always answered. Any other modal window (a dialog the test shows
// itself, say) is left alone unless the next queued answer names one of its buttons.
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    struct Box
    {
        QString className;
        QString title;
        QString text;
        QStringList buttons;
    };

    explicit ModalAnswerer(QObject *parent = nullptr);

    // Queue an answer for the next modal box. Boxes that arrive with no queued answer are
    // recorded and pressed with their default button, so a test never hangs on one.
    void answerNext(const QString &buttonText = QString());

    // Keeps the next message box open to deliver something on cue while it runs: `whileOpen`
    // runs once when the box appears, and the box is pressed (default button) only once
    // `until` holds. Boxes that open over it meanwhile are answered as usual; a held box
    // that goes away by itself is simply forgotten.
    void holdNext(std::function<void()> whileOpen, std::function<bool()> until);

    const QVector<Box> &seen() const { return m_seen; }
    int answeredCount() const { return m_seen.size(); }
    Box last() const { return m_seen.isEmpty() ? Box() : m_seen.constLast(); }
    void clear() { m_seen.clear(); }

private:
    void poll();
    static QAbstractButton *findButton(QWidget *box, const QString &text);

    QTimer m_poll;
    QStringList m_answers;
    QVector<Box> m_seen;
    QPointer<QWidget> m_lastHandled;
    bool m_holdNext = false;
    std::function<void()> m_whileHeld;
    std::function<bool()> m_holdUntil;
    QPointer<QWidget> m_held;
};
