#pragma once

#include <QPushButton>
#include <QTimer>

// The large round connect/disconnect control of the main panel. It paints itself
// completely: a thin outer ring, a filled inner disc and a power symbol in colours that
// follow the visual state the panel gives it, a turning arc while a connection is being
// made, and a dashed focus ring when it was reached by keyboard.
class ConnectionButton : public QPushButton
{
    Q_OBJECT
public:
    enum VisualState { Idle = 0, Busy = 1, Connected = 2, Failed = 3 };

    explicit ConnectionButton(QWidget *parent = nullptr);

    // Takes one of VisualState. Setting the current state again changes nothing, so the
    // spinner keeps turning; leaving and re-entering the busy state continues from the
    // last angle.
    void setVisualState(int state);
    int visualState() const { return m_visualState; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void advanceSpinner();

    int m_visualState = Idle;
    QTimer m_spinnerTimer;
    int m_angle = 0;
    bool m_keyboardFocus = false;
};
