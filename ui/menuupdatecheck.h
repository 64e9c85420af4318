#pragma once

#include "service/updatechecker.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QAction;
class QWidget;

// The update check the panel's menu starts: at most one runs, its menu entry says so
// while it does, and its result opens in a download dialog over the panel. The entry
// and the dialog are the panel's, and so are their texts.
class MenuUpdateCheck : public QObject
{
    Q_OBJECT

public:
    // `panel` owns this object and the dialogs; `menuEntry` is its entry that starts a
    // check.
    MenuUpdateCheck(QAction *menuEntry, QWidget *panel);

    // The check in progress, if any.
    UpdateChecker *checker() const { return m_checker; }
    // Deadline of each request of later checks; ten seconds unless changed.
    void setTimeout(int milliseconds) { m_timeoutMs = milliseconds; }
    // The site every check asks last; the service's public website unless changed.
    void setBuiltInSite(const QString &site) { m_builtInSite = site; }

    // Starts a check unless one runs.
    void start();
    // Ends the check in progress at once, with no result shown.
    void cancel();

private:
    void completed(const UpdateResult &result);
    void enableMenuEntry();

    QAction *m_menuEntry;
    QWidget *m_panel;
    QPointer<UpdateChecker> m_checker;
    int m_timeoutMs;
    QString m_builtInSite;
};
