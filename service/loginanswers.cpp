/*
 * Turns entry-document answers and discovery failures into what the login window uses. Gateway
 * lists keep only non-empty strings, page text counts only if it parses as a JSON object, and the
 * last failure's code picks the box's title and one of three explanations.
 */
#include "service/loginanswers.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

QStringList usableGateways(const QJsonArray &gateways)
{
    QStringList usable;
    for (const QJsonValue &gateway : gateways) {
        const QString text = gateway.toString();
        // toString() gives an empty string for any entry that is not a string, so numbers, null
        // and nested objects are dropped along with empty strings.
        if (!text.isEmpty())
            usable.append(text);
    }
    return usable;
}

bool isJsonObjectText(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.error == QJsonParseError::NoError && document.isObject();
}

QString discoveryFailureTitle(int code)
{
    return code >= 400 ? QStringLiteral("登录入口不可用") : QStringLiteral("无法连接登录入口");
}

QString discoveryFailureText(int code, const QString &message)
{
    QString text;
    // Example: 404 takes this branch, 0 the next, and kNotAnEntryDocument (-1) the generic last
    // one.
    if (code >= 400) {
        text = QStringLiteral("电脑已能联网，但登录入口返回了错误（常见原因：域名被解析到局域网、本地站点缺少入口文件，"
                              "或入口地址已失效）。\n浏览器能打开官网首页，并不代表登录入口文件可用。");
    } else if (code == 0) {
        text = QStringLiteral("无法连接到登录入口。请先确认电脑可以正常打开网页；若网页正常，再检查防火墙 / 代理是否拦截了客户端。");
    } else {
        text = QStringLiteral("无法获取登录入口，请稍后重试。");
    }
    if (!message.isEmpty())
        text += QStringLiteral("\n\n详情：%1").arg(message);
    return text + QStringLiteral("\n\n点击「重试」再次尝试，或选择「退出」关闭程序。");
}
