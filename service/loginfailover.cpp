/*
 * Picks the next step after each login-type answer by walking an index through the gateway list,
 * and puts the index back to 0 once the list is used up.
 */
#include "service/loginfailover.h"

void LoginFailover::setRequest(const QString &path, const QJsonObject &body)
{
    m_requestPath = path;
    m_requestBody = body;
}

LoginFailover::Step LoginFailover::answered(const QJsonObject &answer, int code)
{
    Step step;
    step.answer = answer;
    step.code = code;
    if (code == 200) {
        step.kind = Step::Accept;
        return step;
    }
    // The service itself refused; another gateway would answer the same.
    if (code > 4000) {
        step.kind = Step::ShowFailure;
        return step;
    }
    ++m_gatewayIndex;
    if (m_gatewayIndex < m_gateways.size()) {
        step.kind = Step::SendToGateway;
        step.gateway = m_gatewayIndex;
        step.gatewayUrl = m_gateways.at(m_gatewayIndex);
        return step;
    }
    m_gatewayIndex = 0;
    step.kind = Step::ShowFailure;
    return step;
}
