/*
 * Holds the signed-in user's state in one function-local static Session, filled from the entry
 * document and sign-in answers and read back through plain getters. applyLoginAnswer() checks an
 * answer with missingFromLoginAnswer(), wipes the account with clearAccount() and only then hands
 * the answer to applyLoginResult(). applyLoginResult() stores tokens through updateTokens() and
 * the user record through applyUserInfo(). A separate generation counter grows at each
 * clearAccount(), so callers can recognise answers meant for an earlier account. Token values pass
 * through addSensitiveValue() before they are stored.
 */
#include "service/session.h"

#include "log/eventlog.h"

#include <QByteArray>
#include <QUrl>
#include <QVariant>

namespace {

// Every field starts at the value that clearAccount() and resetSession() restore; vipLevel starts
// at -1, which vipLevel() reports until a user record arrives.
struct Session
{
    QString apiBaseUrl;
    QJsonObject entryDocument;
    QString websiteProxy;
    QString clientDownloadUrl;
    QString token;
    QString refreshToken;
    QJsonArray nodes;
    QJsonObject userInfo;
    int userId = 0;
    int vipLevel = -1;
    QString userName;
    QString period;
    QString vipName;
    QRect sharedWindowPosition;
};

Session &session()
{
    // Created on the first call and kept for the whole process; every accessor in this file goes
    // through it.
    static Session instance;
    return instance;
}

// Kept apart from the session values: a reset must not bring an old generation back.
quint64 &generation()
{
    static quint64 value = 0;
    return value;
}

const QString kResults = QStringLiteral("results");
const QString kCredential = QStringLiteral("credential");
const QString kToken = QStringLiteral("token");
const QString kRefreshToken = QStringLiteral("refreshToken");

// A present key replaces the stored value (a non-string with ""); an absent one keeps it.
void storeCredentialValue(const QJsonObject &credential, const QString &key, QString *target)
{
    if (!credential.contains(key))
        return;
    const QString value = credential.value(key).toString();
    // The value is registered for redaction before it lands in the session, even when it is empty.
    addSensitiveValue(value);
    *target = value;
}

int vipLevelOf(const QJsonValue &value)
{
    bool ok = false;
    const int level = value.toVariant().toInt(&ok);
    // A value that does not convert, including an absent one, gives level 1 rather than the -1
    // start value; both "3" and 3 give 3.
    return ok ? level : 1;
}

} // namespace

QString apiBaseUrl()
{
    return session().apiBaseUrl;
}

void setApiBaseUrl(const QString &text)
{
    QString normalized = text.trimmed();
    QUrl url(normalized);
    const QString scheme = url.scheme();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        const QString path = url.path(QUrl::FullyDecoded);
        if (path.isEmpty() || path == QLatin1String("/")) {
            url.setPath(QStringLiteral("/clients/"));
            normalized = url.toString();
        }
    }
    // This runs for any text, http(s) or not, so only an empty text ends up without a trailing
    // slash.
    if (!normalized.isEmpty() && !normalized.endsWith(QLatin1Char('/')))
        normalized.append(QLatin1Char('/'));
    session().apiBaseUrl = normalized;
}

void applyEntryDocument(const QJsonObject &document)
{
    Session &s = session();
    // The document is kept only when it names gateways; an empty gateway list keeps the current
    // base URL.
    if (document.contains(QStringLiteral("api_gateway"))) {
        s.entryDocument = document;
        const QJsonArray gateways = document.value(QStringLiteral("api_gateway")).toArray();
        if (!gateways.isEmpty())
            setApiBaseUrl(gateways.first().toString());
    }
    if (document.contains(QStringLiteral("website_proxy")))
        s.websiteProxy = document.value(QStringLiteral("website_proxy")).toString();
    // Unlike the proxy, the download URL is overwritten on every call, so a document without it
    // sets it to "".
    s.clientDownloadUrl = document.value(QStringLiteral("windows_client_download_url")).toString();
}

QJsonObject entryDocument()
{
    return session().entryDocument;
}

QString websiteProxy()
{
    return session().websiteProxy;
}

QString clientDownloadUrl()
{
    return session().clientDownloadUrl;
}

QString token()
{
    return session().token;
}

void setToken(const QString &value)
{
    addSensitiveValue(value);
    session().token = value;
}

QString refreshToken()
{
    return session().refreshToken;
}

void setRefreshToken(const QString &value)
{
    addSensitiveValue(value);
    session().refreshToken = value;
}

void updateTokens(const QJsonObject &credential)
{
    storeCredentialValue(credential, kRefreshToken, &session().refreshToken);
    storeCredentialValue(credential, kToken, &session().token);
}

void applyLoginResult(const QJsonObject &reply)
{
    // An answer without a "results" object changes nothing, not even the tokens.
    const QJsonObject results = reply.value(kResults).toObject();
    if (results.isEmpty())
        return;
    if (results.contains(kCredential))
        updateTokens(results.value(kCredential).toObject());

    // An empty or absent "ips" keeps the previous node list.
    const QJsonArray ips = results.value(QStringLiteral("ips")).toArray();
    if (!ips.isEmpty())
        session().nodes = ips;

    const QJsonObject user = results.value(QStringLiteral("user_info")).toObject();
    // A record that lacks any of the three keys is skipped as a whole; applyUserInfo() itself
    // rejects only an empty record.
    if (user.contains(QStringLiteral("user_id")) && user.contains(QStringLiteral("vip_level"))
        && user.contains(QStringLiteral("name")))
        applyUserInfo(user);
}

const QString kIncompleteLoginAnswerText = QStringLiteral("服务器返回的登录信息不完整，请稍后重试。");

namespace {

// What a sign-in answer lacks for the session to be usable; empty when nothing.
QString missingFromLoginAnswer(const QJsonObject &answer)
{
    // The checks run in a fixed order and stop at the first gap. The returned path, such as
    // "credential.token" or "user_info.vip_level", goes into the log event.
    const QJsonValue resultsValue = answer.value(kResults);
    if (!resultsValue.isObject() || resultsValue.toObject().isEmpty())
        return kResults;
    const QJsonObject results = resultsValue.toObject();
    const QJsonObject credential = results.value(kCredential).toObject();
    if (credential.value(kToken).toString().isEmpty())
        return kCredential + QLatin1Char('.') + kToken;
    // An account may have no nodes yet: the panel then says so. A renewal token may be
    // missing too; the session then ends when its token does.
    if (!results.value(QStringLiteral("ips")).isArray())
        return QStringLiteral("ips");
    const QJsonObject user = results.value(QStringLiteral("user_info")).toObject();
    // Only the presence of each key is checked, so values of any type pass; applyUserInfo() turns
    // unusable ones into 0 or level 1.
    for (const QString &key : {QStringLiteral("user_id"), QStringLiteral("vip_level"), QStringLiteral("name")}) {
        if (!user.contains(key))
            return QStringLiteral("user_info.") + key;
    }
    return QString();
}

} // namespace

bool applyLoginAnswer(const QJsonObject &answer, QString *errorText)
{
    const QString missing = missingFromLoginAnswer(answer);
    if (!missing.isEmpty()) {
        logEvent(QStringLiteral("login_answer_incomplete"), {{QStringLiteral("missing"), missing}});
        // errorText may be null, in which case only the log event records the gap.
        if (errorText)
            *errorText = kIncompleteLoginAnswerText;
        return false;
    }
    // A sign-in starts the account afresh: nothing the answer leaves out (a renewal token,
    // say) may stay from an account signed in before, and answers still on their way to
    // that account are dropped.
    clearAccount();
    // This runs after clearAccount(), so whatever applyLoginResult() skips (an absent
    // refreshToken, an empty "ips") stays at its start value.
    applyLoginResult(answer);
    return true;
}

void applyUserInfo(const QJsonObject &user)
{
    if (user.isEmpty())
        return;
    Session &s = session();
    // The whole record is kept for userInfo() next to the extracted fields. "period" and "vip" are
    // optional and become "" when absent.
    s.userInfo = user;
    s.userName = user.value(QStringLiteral("name")).toString();
    const QJsonValue id = user.value(QStringLiteral("user_id"));
    // Only a JSON number counts: a string id such as "42" gives 0.
    s.userId = id.isDouble() ? id.toInt() : 0;
    s.vipLevel = vipLevelOf(user.value(QStringLiteral("vip_level")));
    s.period = user.value(QStringLiteral("period")).toString();
    s.vipName = user.value(QStringLiteral("vip")).toString();
}

QJsonArray nodes()
{
    return session().nodes;
}

QJsonObject userInfo()
{
    return session().userInfo;
}

int userId()
{
    return session().userId;
}

int vipLevel()
{
    return session().vipLevel;
}

QString userName()
{
    const QString &name = session().userName;
    // The fallback is only returned, never stored, so the session still holds "".
    return name.isEmpty() ? QStringLiteral("unknow") : name;
}

QString period()
{
    return session().period;
}

QString vipName()
{
    const QString &name = session().vipName;
    return name.isEmpty() ? QStringLiteral("VIP") : name;
}

bool sessionReady()
{
    const Session &s = session();
    // Tokens are not part of this check, and a session whose node list is empty is not ready.
    return !s.apiBaseUrl.isEmpty() && !s.nodes.isEmpty() && !s.userInfo.isEmpty();
}

QRect sharedWindowPosition()
{
    return session().sharedWindowPosition;
}

void setSharedWindowPosition(const QRect &geometry)
{
    session().sharedWindowPosition = geometry;
}

QString toBase64Text(const QString &text)
{
    // Example: "é" has the UTF-8 bytes C3 A9 and gives "w6k=".
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString fromBase64Text(const QString &text)
{
    return QString::fromUtf8(QByteArray::fromBase64(text.toLatin1()));
}

void clearAccount()
{
    Session &s = session();
    // A default-built Session supplies the start values, so they are declared only in the struct.
    // The base URL, entry document, proxy, download URL and window position are left as they are.
    const Session empty;
    s.token = empty.token;
    s.refreshToken = empty.refreshToken;
    s.nodes = empty.nodes;
    s.userInfo = empty.userInfo;
    s.userId = empty.userId;
    s.vipLevel = empty.vipLevel;
    s.userName = empty.userName;
    s.period = empty.period;
    s.vipName = empty.vipName;
    // The counter grows even when no account was signed in.
    ++generation();
}

quint64 accountGeneration()
{
    return generation();
}

void resetSession()
{
    // The generation counter lives outside Session and is not reset here, so accountGeneration()
    // keeps growing across resets.
    session() = Session();
}
