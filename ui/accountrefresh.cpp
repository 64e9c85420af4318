#include "ui/accountrefresh.h"

#include "service/accountclient.h"
#include "service/httputils.h"
#include "service/session.h"

#include <QTimer>

AccountRefresh::AccountRefresh(QObject *parent)
    : QObject(parent)
{
}

void AccountRefresh::refresh()
{
    if (m_client) {
        m_pending = true;
        return;
    }
    // An answer asked for by an account that has signed out since is not this account's.
    m_client = newAccountClient(this, &AccountRefresh::adopt, &AccountRefresh::refuse);
    m_client->getRelative(QStringLiteral("app/getUserInfo?user_id=") + QString::number(userId()));
}

void AccountRefresh::cancel()
{
    m_pending = false;
    if (m_client) {
        disconnect(m_client, nullptr, this, nullptr);
        dropClient();
    }
}

void AccountRefresh::dropClient()
{
    if (m_client)
        m_client->deleteLater();
    m_client = nullptr;
}

void AccountRefresh::adopt(const QJsonObject &returnJson, int returnCode)
{
    dropClient();
    if (returnCode == 200) {
        applyLoginResult(returnJson);
        // Showing the record may open a box, under which the panel and this can go.
        const QPointer<AccountRefresh> self(this);
        emit refreshed();
        if (!self)
            return;
    }
    if (m_pending) {
        m_pending = false;
        const quint64 generation = accountGeneration();
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == accountGeneration())
                refresh();
        });
    }
}

void AccountRefresh::refuse()
{
    dropClient();
    m_pending = false;
    emit tokenRefused();
}
