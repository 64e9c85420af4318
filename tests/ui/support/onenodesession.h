#pragma once

#include "service/session.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The sign-in answer of alice@example.com, a member until `period` whose node list holds one
// node, 香港, that the service marks usable or not. Window tests that need no service start
// from it.
inline QJsonObject oneNodeLoginReply(bool usable, const QString &period)
{
    const QJsonObject node{{QStringLiteral("id"), 1}, {QStringLiteral("servernameCN"), QStringLiteral("香港")},
                           {QStringLiteral("servernameEN"), QStringLiteral("hk")}, {QStringLiteral("isValid"), usable ? 1 : 0},
                           {QStringLiteral("remoteAddr"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("password"), QStringLiteral("pw")}};
    const QJsonObject user{{QStringLiteral("user_id"), 7}, {QStringLiteral("vip_level"), 3},
                           {QStringLiteral("name"), QStringLiteral("alice@example.com")},
                           {QStringLiteral("period"), period},
                           {QStringLiteral("vip"), QStringLiteral("高级会员")}};
    return {{QStringLiteral("code"), 200},
            {QStringLiteral("results"), QJsonObject{{QStringLiteral("ips"), QJsonArray{node}},
                                                    {QStringLiteral("user_info"), user}}}};
}

// A session signed in with that answer, at an API address where nothing answers.
inline void fillOneNodeSession(bool usable, const QString &period)
{
    resetSession();
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    applyLoginResult(oneNodeLoginReply(usable, period));
}
