#include "ui/newsfeed.h"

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
    if (!m_client) {
        m_client = new HttpUtils(this);
        // Signing out drops the client; the generation guards what is already queued.
        const quint64 generation = accountGeneration();
        connect(m_client, &HttpUtils::sendJsonRespons, this,
                [this, generation](const QJsonObject &returnJson, int returnCode) {
                    if (generation == accountGeneration())
                        adopt(returnJson, returnCode);
                });
        connect(m_client, &HttpUtils::tokenInvalid, this, [this, generation] {
            if (generation == accountGeneration())
                emit tokenRefused();
        });
    }
    m_client->getRelative(QStringLiteral("app/announcement?user_id=") + QString::number(userId()));
}

void NewsFeed::adopt(const QJsonObject &returnJson, int returnCode)
{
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
