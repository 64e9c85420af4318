#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// Saves pictures of windows into one folder and remembers what it wrote and what failed.
class ShotSession
{
public:
    // On a scaled screen every name gets the scale as a suffix ("@2x", "@1.5x"), so the
    // pictures of one folder can sit beside the 1x ones.
    explicit ShotSession(const QString &outputDirectory);

    // Shows the window when hidden, waits until the display has it, paints it and saves
    // "<name>.png" from the screen's pixels (the widget's own rendering where the screen
    // gives nothing). The window stays as it is; the caller deletes it.
    bool capture(QWidget *window, const QString &name);

    // Runs `open`, which is expected to show a modal box through exec(); saves the box as
    // "<name>.png" once it is up and rejects it so that `open` returns. False when no box
    // appeared before `open` returned.
    bool captureModal(const QString &name, const std::function<void()> &open);

    // Saves "<name>.png" from the window's own rendering at once, without running the
    // event loop: for states that last only until the next event.
    bool captureNow(QWidget *window, const QString &name);

    const QStringList &written() const { return m_written; }
    const QStringList &failures() const { return m_failures; }

private:
    bool save(QWidget *window, const QString &name);
    QString pathOf(const QString &name) const;

    QDir m_output;
    QString m_scaleSuffix;
    QStringList m_written;
    QStringList m_failures;
};
