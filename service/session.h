#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QRect>
#include <QString>

// The in-memory session of the signed-in user: API base URL, entry document, token
// pair, user record and node list, plus the position shared by the account windows.
// Process-wide, GUI thread only, never persisted; a new login overwrites it.

// API base URL, always ending in "/" when not empty. A bare http(s) origin such as
// "https://api.example" becomes "https://api.example/clients/".
QString apiBaseUrl();
void setApiBaseUrl(const QString &text);

// Takes over a decoded entry document: keeps it when it names "api_gateway" (adopting
// the first gateway when there is one), and stores "website_proxy" and
// "windows_client_download_url".
void applyEntryDocument(const QJsonObject &document);
QJsonObject entryDocument();
QString websiteProxy();
QString clientDownloadUrl();

// The credential pair. Every value set is registered with the event log's redaction
// before it is stored.
QString token();
void setToken(const QString &value);
QString refreshToken();
void setRefreshToken(const QString &value);
// Stores "refreshToken" and "token" of a reply's credential object; an absent key keeps
// the stored value, a present one that is not a string stores "".
void updateTokens(const QJsonObject &credential);

// Fills the session from an "app/login" or "app/getUserInfo" reply: credential, node
// list ("ips", only when non-empty) and user record (only when it carries "user_id",
// "vip_level" and "name").
void applyLoginResult(const QJsonObject &reply);
// The sign-in answer ("app/login", "app/freeTrial") taken over as a whole, or not at
// all: only when "results" holds a credential with both tokens, a non-empty node list
// ("ips") and a user record with "user_id", "vip_level" and "name" is it passed to
// applyLoginResult() and true returned. Otherwise the session stays as it was, false is
// returned and *errorText (when given) holds kIncompleteLoginAnswerText.
bool applyLoginAnswer(const QJsonObject &answer, QString *errorText);
extern const QString kIncompleteLoginAnswerText;
void applyUserInfo(const QJsonObject &userInfo);

QJsonArray nodes();
QJsonObject userInfo();
int userId();          // 0 before the first user record
int vipLevel();        // -1 before the first user record
QString userName();    // "unknow" while empty
QString period();
QString vipName();     // "VIP" while empty

// True when the API base URL, the node list and the user record are all known.
bool sessionReady();

// Last geometry of the login or main window; readers use its top-left corner. See also
// placeWindow() in ui/windowplacement.h.
QRect sharedWindowPosition();
void setSharedWindowPosition(const QRect &geometry);

// Standard Base64 of the text's UTF-8 bytes, and back.
QString toBase64Text(const QString &text);
QString fromBase64Text(const QString &text);

// Signing out: forgets everything that belongs to the signed-in account (the token pair,
// the node list and the user record), so that the next account starts from nothing and
// no request carries the old credentials. The API base URL, the entry document and the
// window position stay: they belong to the service and the desktop, not to the account.
void clearAccount();
// Grows by one at every clearAccount(). A request that noted it when it was sent can
// tell, when its answer arrives, that the account it was asked for has signed out.
quint64 accountGeneration();

// Returns every session value to its start value.
void resetSession();
