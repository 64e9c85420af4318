#pragma once

#include <QMainWindow>
#include <QScopedPointer>
#include <QString>

class QCloseEvent;
class QRect;
class QSize;

namespace Ui {
class JournalWindow;
}

// The live connection log: the engine's events and the proxy core's output, coloured by
// level as they arrive. Always on top in the lower right corner; closing only hides it.
class JournalWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Older lines leave from the top, so a chatty core cannot grow the view without end.
    static constexpr int kMaximumLines = 1000;

    explicit JournalWindow(QWidget *parent = nullptr);
    ~JournalWindow() override;

    // The window's place on a screen whose available area is `available`: a third of its
    // width, half as high, in the lower right corner counted from the screen's own origin.
    // A window that may not get that small keeps its minimum size and stays on the screen.
    static QRect placement(const QRect &screen, const QRect &available, const QSize &minimum);

signals:
    void messageReceived(const QString &text, int logLevel);

public slots:
    // Appends one line. Levels 2 and 3 to 5 stand out as warnings and errors.
    void appendLogMessage(const QString &text, int logLevel);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void placeOnPrimaryScreen();
    void followTheNewestLines();

    QScopedPointer<Ui::JournalWindow> m_ui;
    bool m_followingTheEnd = true;
};
