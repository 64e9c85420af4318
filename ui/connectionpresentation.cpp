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

ConnectionPresentation presentConnection(ProxyHelper::State state, const QString &nodeName)
{
    const bool online = state == ProxyHelper::Connected;
    const bool stopping = state == ProxyHelper::Stopping;
    const bool busy = state == ProxyHelper::Starting || state == ProxyHelper::Checking || stopping;
    const bool failed = state == ProxyHelper::Failed;

    ConnectionPresentation shown;
    shown.look = online ? 2 : busy ? 1 : failed ? 3 : 0;

    shown.toolTip = tr("点击连接");
    if (stopping)
        shown.toolTip = tr("正在断开，请稍候");
    else if (busy)
        shown.toolTip = tr("正在连接，点击可取消");
    else if (online)
        shown.toolTip = tr("已连接，点击断开");

    shown.status = tr("尚未连接");
    shown.hint = tr("点击上方按钮，开始连接");
    if (stopping) {
        shown.status = tr("正在断开…");
        shown.hint = tr("正在结束当前连接");
    } else if (busy) {
        shown.status = tr("正在连接…");
        shown.hint = tr("正在检测线路，点击按钮可取消");
    } else if (online) {
        shown.status = tr("连接已建立");
        shown.hint = isolatedServiceText(nodeName) + tr(" · 点击上方按钮断开");
    }
    if (failed) {
        shown.status = tr("暂时无法连接");
        shown.hint = tr("请重试或选择其他线路");
    }

    shown.chip = tr("未连接");
    if (failed)
        shown.chip = tr("连接失败");
    else if (stopping)
        shown.chip = tr("断开中");
    else if (online)
        shown.chip = tr("已连接");
    else if (busy)
        shown.chip = tr("连接中");

    shown.online = online;
    shown.failed = failed;
    shown.buttonEnabled = !stopping;
    return shown;
}
