#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>

class ControlConnection;
class QLocalServer;
class QWidget;

// The application object of the windowed client. While it is constructed it asks an
// instance already running under the same executable name whether it is alive. When one
// answers, this process is a later start and ends; the running instance sees the connection
// and brings its current window to the front. When nobody answers, this process becomes
// the one that answers later starts, and the command line's control requests.
class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    SingleApplication(int &argc, char **argv);

    // Another instance answered while this one was constructed.
    bool isRunning() const { return m_running; }
    // Why this instance could not look for another one, empty when it could: the user has
    // no private place for the socket where the instances meet. Such an instance must not
    // run, since a later start could not find it either.
    QString guardProblem() const { return m_guardProblem; }

    // The window a later start brings to the front: the main panel, or the login window
    // while that is the current one. Whoever shows a new current window sets it here.
    QPointer<QWidget> mainWindow;

    // Where the running instance of this executable listens for this user; empty when
    // there is no private place for it. Needs the application object.
    static QString serverAddress();

signals:
    // A control request arrived; whoever handles it answers through the connection.
    void commandReceived(ControlConnection *connection);

public slots:
    void NewLocalConnection();

private:
    // Where the instances of this user meet; empty when there is no private place for it,
    // with the reason in `problem`.
    static QString localServerAddress(const QString &serverName, QString *problem);

    static bool anotherInstanceAnswers(const QString &address);
    void listenForLaterStarts(const QString &address);
    void bringMainWindowToFront();

    QLocalServer *m_server = nullptr;
    QString m_serverName;
    QString m_guardProblem;
    bool m_running = false;
};
