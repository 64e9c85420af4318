#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The decisions of gateway discovery, apart from the network and the boxes: the sites
// are tried one at a time, in order, for the entry document; the first one that has it
// is moved to the front of the stored list; the last failure is what the user is told
// once every site failed. The caller fetches, shows and stores what each step names.
class GatewayDiscovery
{
public:
    struct Step {
        enum Kind {
            // Fetch the entry document of site `site` (entryDocumentUrl(url)).
            FetchSite,
            // The document is a JSON object but names no gateways: show `documentText`.
            ShowDocument,
            // The entry document was found: apply `document`, then adopt() it.
            AdoptDocument,
            // Every site failed: offer a retry, telling (code, message) of the last failure.
            GiveUp,
        };
        Kind kind = FetchSite;
        int site = 0;
        QString url;
        QJsonObject document;
        QString documentText;
        int code = 0;
        QString message;
    };

    struct Adoption {
        enum Kind {
            // The document's gateway array is empty.
            NoGateways,
            // It holds no usable entry: show the document's text.
            NoUsableGateways,
            // Use `gateways`, the first as the API base, and store `sites`.
            UseGateways,
        };
        Kind kind = NoGateways;
        QStringList gateways;
        QStringList sites;
    };

    // Starts afresh over `sites` (the stored site list, never empty).
    Step start(const QStringList &sites);
    // The outcome of the fetch of the current site: HttpUtils' code (1 for a page that
    // arrived) and answer, whose "message" holds the page or the failure.
    Step siteAnswered(const QJsonObject &answer, int code);
    // The user asked to try again after GiveUp: from the first site, the failure forgotten.
    Step retry();
    // The gateways of a document siteAnswered() handed over for adoption.
    Adoption adopt(const QJsonObject &document) const;

    int siteIndex() const { return m_siteIndex; }
    int lastFailureCode() const { return m_lastFailureCode; }
    QString lastFailureMessage() const { return m_lastFailureMessage; }

private:
    Step fetchCurrentSite() const;
    Step siteFailed(int code, const QString &message);

    QStringList m_sites;
    int m_siteIndex = 0;
    int m_lastFailureCode = 0;
    QString m_lastFailureMessage;
};
