/*
 * Walks the stored site list for the entry document as a small state machine that does no network
 * work itself. Each call returns a Step naming what the caller should do next, and the caller
 * feeds each fetch result back through siteAnswered(). m_siteIndex is the site being tried and
 * advances only on failure. The last failure's code and text are kept for GiveUp. start() or
 * retry() must come first, since fetchCurrentSite() indexes m_sites at m_siteIndex.
 */
#include "service/gatewaydiscovery.h"

#include "service/apiformat.h"
#include "service/entrydocument.h"
#include "service/loginanswers.h"
#include "service/sitelist.h"

#include <QJsonArray>

GatewayDiscovery::Step GatewayDiscovery::start(const QStringList &sites)
{
    m_sites = sites;
    return retry();
}

GatewayDiscovery::Step GatewayDiscovery::retry()
{
    m_siteIndex = 0;
    m_lastFailureCode = 0;
    m_lastFailureMessage.clear();
    return fetchCurrentSite();
}

GatewayDiscovery::Step GatewayDiscovery::fetchCurrentSite() const
{
    Step step;
    step.kind = Step::FetchSite;
    step.site = m_siteIndex;
    step.url = entryDocumentUrl(m_sites.at(m_siteIndex));
    return step;
}

GatewayDiscovery::Step GatewayDiscovery::siteAnswered(const QJsonObject &answer, int code)
{
    const QString message = answer.value(QStringLiteral("message")).toString();
    if (code != 1)
        return siteFailed(code, message);
    // Only a code-1 answer holds the page in "message". Decoding never fails, so isJsonObjectText
    // decides whether the page was a document at all.
    const QString documentText = decodeEntryDocumentText(message);
    if (!isJsonObjectText(documentText)) {
        // Some page other than the entry document: the next site may still have it.
        return siteFailed(code, QStringLiteral("返回的内容不是登录入口文件"));
    }
    Step step;
    step.site = m_siteIndex;
    step.documentText = documentText;
    step.document = parseEntryDocumentText(documentText);
    // An object without "api_gateway" still ends the search instead of moving on to the next site;
    // the caller shows its text.
    step.kind = step.document.contains(QStringLiteral("api_gateway")) ? Step::AdoptDocument : Step::ShowDocument;
    return step;
}

GatewayDiscovery::Step GatewayDiscovery::siteFailed(int code, const QString &message)
{
    m_lastFailureCode = code;
    m_lastFailureMessage = cutServiceText(message.trimmed());
    // With three sites, failures at 0 and 1 fetch sites 1 and 2. A failure at 2 makes the index 3,
    // equal to the size, and ends in GiveUp with that failure.
    ++m_siteIndex;
    if (m_siteIndex < m_sites.size())
        return fetchCurrentSite();
    Step step;
    step.kind = Step::GiveUp;
    step.code = m_lastFailureCode;
    step.message = m_lastFailureMessage;
    return step;
}

GatewayDiscovery::Adoption GatewayDiscovery::adopt(const QJsonObject &document) const
{
    Adoption adoption;
    const QJsonArray gateways = document.value(QStringLiteral("api_gateway")).toArray();
    if (gateways.isEmpty()) {
        adoption.kind = Adoption::NoGateways;
        return adoption;
    }
    adoption.gateways = usableGateways(gateways);
    if (adoption.gateways.isEmpty()) {
        adoption.kind = Adoption::NoUsableGateways;
        return adoption;
    }
    adoption.kind = Adoption::UseGateways;
    // The site that answered goes first, so the next start asks it before the others.
    adoption.sites = m_sites;
    // A swap, not a move: with sites A, B, C and C answering at index 2, the stored order becomes
    // C, B, A.
    if (m_siteIndex > 0)
        adoption.sites.swapItemsAt(m_siteIndex, 0);
    return adoption;
}
