/*
 * Turns an engine state plus an optional recovery note into the wording and look of the panel's
 * connection controls. presentConnection first derives flags (online, busy, failed, stopping,
 * recovering, switched, gave up), then fills each field through its own ladder of checks. The
 * order of those checks decides which wording wins where flags overlap, for example stopping and
 * recovering both count as busy.
 */
#include "ui/connectionpresentation.h"

#include "ui/servicetext.h"

#include <QCoreApplication>

namespace {

// The wording keeps the translation context it had while the panel worked it out itself.
QString tr(const char *text)
{
    return QCoreApplication::translate("MainPanel", text);
}

} // namespace

ConnectionPresentation presentConnection(ProxyHelper::State state, const QString &nodeName, RecoveryNote note)
{
    const bool connected = state == ProxyHelper::Connected;
    // A connection under repair still holds the system proxy, but nothing passes: it
    // looks like one being checked, and the button still ends it.
    const bool recovering = connected && note == RecoveryNote::Recovering;
    const bool switched = connected && note == RecoveryNote::Switched;
    // A GaveUp note counts only once the engine has stopped or failed, so a note arriving while
    // Connected or Starting changes nothing.
    const bool gaveUp = (state == ProxyHelper::Disconnected || state == ProxyHelper::Failed) && note == RecoveryNote::GaveUp;
    const bool online = connected && !recovering;
    const bool stopping = state == ProxyHelper::Stopping;
    const bool busy = state == ProxyHelper::Starting || state == ProxyHelper::Checking || stopping || recovering;
    const bool failed = state == ProxyHelper::Failed || gaveUp;

    ConnectionPresentation shown;
    // Online beats busy beats failed. Connected with Recovering gives 1, Failed gives 3, and
    // Disconnected with no note gives 0.
    shown.look = online ? 2 : busy ? 1 : failed ? 3 : 0;

    shown.toolTip = tr("点击连接");
    if (stopping)
        shown.toolTip = tr("正在断开，请稍候");
    else if (recovering)
        shown.toolTip = tr("正在恢复，点击可断开");
    else if (busy)
        shown.toolTip = tr("正在连接，点击可取消");
    else if (online)
        shown.toolTip = tr("已连接，点击断开");

    shown.status = tr("尚未连接");
    shown.hint = tr("点击上方按钮，开始连接");
    if (stopping) {
        shown.status = tr("正在断开…");
        shown.hint = tr("正在结束当前连接");
    } else if (recovering) {
        shown.status = tr("连接中断，正在恢复…");
        shown.hint = tr("正在重新检测线路，点击按钮可断开");
    } else if (busy) {
        shown.status = tr("正在连接…");
        shown.hint = tr("正在检测线路，点击按钮可取消");
    } else if (online) {
        shown.status = tr("连接已建立");
        // Switched only adds the "switched to" prefix around the node name; the disconnect suffix
        // is the same either way.
        shown.hint = switched ? tr("已切换到 %1").arg(isolatedServiceText(nodeName)) + tr(" · 点击上方按钮断开")
                              : isolatedServiceText(nodeName) + tr(" · 点击上方按钮断开");
    }
    // Checked after the ladder, so failure overrides the idle wording it set; gave up then
    // replaces only the status and keeps the failure hint.
    if (failed) {
        shown.status = tr("暂时无法连接");
        shown.hint = tr("请重试或选择其他线路");
    }
    if (gaveUp)
        shown.status = tr("线路不可用，已恢复原来的网络设置。");

    shown.chip = tr("未连接");
    if (failed)
        shown.chip = tr("连接失败");
    else if (stopping)
        shown.chip = tr("断开中");
    else if (recovering)
        shown.chip = tr("恢复中");
    else if (online)
        shown.chip = tr("已连接");
    else if (busy)
        shown.chip = tr("连接中");

    shown.online = online;
    shown.failed = failed;
    // Only Stopping disables the button, so a start in progress or a repair stays clickable to
    // cancel or disconnect.
    shown.buttonEnabled = !stopping;
    return shown;
}
