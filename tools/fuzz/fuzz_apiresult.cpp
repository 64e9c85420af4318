// An API reply: the object with "code", then the session's intake of a login answer.
#include "fuzzsupport.h"
#include "service/apiformat.h"
#include "service/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(fuzzBytes(data, size));
    const QJsonObject reply = parseObjectWithCode(text);
    fuzzCheck(reply.isEmpty() || reply.contains(QStringLiteral("code")), "a reply without code is empty");

    resetSession();
    applyLoginResult(reply);
    // Everything the windows read back from the session.
    (void)nodes();
    (void)userInfo();
    (void)userId();
    (void)vipLevel();
    (void)userName();
    (void)period();
    (void)vipName();
    (void)sessionReady();
    (void)token();
    (void)refreshToken();
    return 0;
}
