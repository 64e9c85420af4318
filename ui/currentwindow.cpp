/*
 * Keeps one application-wide record of the current window and of the quit-on-last-window flag.
 * showSignIn and showSession both go through makeCurrent, which stores the window, announces it
 * and then sets the flag; keepRunning only clears the flag.
 */
#include "ui/currentwindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>

CurrentWindow::CurrentWindow(QObject *application)
    : QObject(application)
{
}

CurrentWindow *CurrentWindow::instance()
{
    // Guarded: a test program builds several applications one after another.
    static QPointer<CurrentWindow> current;
    // The QPointer empties when the previous application deletes its child, so the next
    // application gets a new instance.
    if (!current)
        current = new CurrentWindow(QCoreApplication::instance());
    return current;
}

QWidget *CurrentWindow::window() const
{
    return m_window;
}

bool CurrentWindow::closingQuits() const
{
    return QGuiApplication::quitOnLastWindowClosed();
}

void CurrentWindow::reset()
{
    m_window = nullptr;
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

void CurrentWindow::showSignIn(QWidget *window)
{
    makeCurrent(window, true);
}

void CurrentWindow::showSession(QWidget *window)
{
    makeCurrent(window, false);
}

void CurrentWindow::keepRunning()
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

void CurrentWindow::makeCurrent(QWidget *window, bool closingQuits)
{
    // m_window is a QPointer, so window() returns null once the widget is destroyed.
    m_window = window;
    emit currentWindowChanged(window);
    QGuiApplication::setQuitOnLastWindowClosed(closingQuits);
}
