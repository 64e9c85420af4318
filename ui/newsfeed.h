#pragma once

#include "ui/newsticker.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>

class HttpUtils;
class QPushButton;
class QWidget;

// The service's announcements on the panel's news button: asks for them, shows the one
// on as it scrolls, and keeps the link of the last list in the panel's "newsClickUrl"
// property. The panel's timer drives the scrolling through advance().
class NewsFeed : public QObject
{
    Q_OBJECT

public:
    // `panel` owns this object and `button`.
    NewsFeed(QPushButton *button, QWidget *panel);

    // A new session: the next list starts from its first announcement.
    void restart();
    void request();
    void adopt(const QJsonObject &returnJson, int returnCode);
    // One step of the scrolling line.
    void advance();
    // Nothing of the signed-out account stays: neither its list, its link nor an answer
    // still on its way.
    void clear();

signals:
    // The service refused the session's token.
    void tokenRefused();

private:
    void dropClient();

    QPushButton *m_button;
    QWidget *m_panel;
    QPointer<HttpUtils> m_client;
    NewsTicker m_ticker;
};
