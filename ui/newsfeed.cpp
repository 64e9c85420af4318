/*
 * Fetches announcements through a lazily created account client and feeds the answer into a
 * NewsTicker, whose current line goes on the button; advance() pushes later ticks to it. The
 * client is dropped after each answer except a successful empty list. clear() drops it along with
 * the ticker's list, the link property and the button text.
 */
#include "ui/newsfeed.h"

#include "service/accountclient.h"
#include "service/httputils.h"
#include "service/session.h"

#include <QPushButton>

NewsFeed::NewsFeed(QPushButton *button, QWidget *panel)
    : QObject(panel)
    , m_button(button)
    , m_panel(panel)
{
}

void NewsFeed::restart()
{
    m_ticker.restart();
}

void NewsFeed::request()
{
    // Signing out drops the client; the client drops what is already queued for that account.
    if (!m_client)
        m_client = newAccountClient(this, &NewsFeed::adopt, &NewsFeed::tokenRefused);
    m_client->getRelative(QStringLiteral("app/announcement?user_id=") + QString::number(userId()));
}

void NewsFeed::adopt(const QJsonObject &returnJson, int returnCode)
{
    // A failed answer leaves the button and link untouched but still drops the client.
    if (m_ticker.adopt(returnJson, returnCode)) {
        // An empty list keeps the client for the next session's request.
        if (m_ticker.isEmpty())
            return;
        m_button->setText(m_ticker.currentLine());
        if (returnJson.contains(QStringLiteral("url")))
            m_panel->setProperty("newsClickUrl", returnJson.value(QStringLiteral("url")).toString());
    }
    dropClient();
}

void NewsFeed::advance()
{
    if (const std::optional<QString> text = m_ticker.tick())
        m_button->setText(*text);
}

void NewsFeed::clear()
{
    dropClient();
    m_ticker.clear();
    m_panel->setProperty("newsClickUrl", QString());
    m_button->setText(QString());
}

void NewsFeed::dropClient()
{
    if (!m_client)
        return;
    disconnect(m_client, nullptr, this, nullptr);
    m_client->deleteLater();
    m_client.clear();
}
