#include "ui/terminalproxyadvice.h"

#include "proxy/desktopsession.h"
#include "service/settings.h"
#include "ui/boxqueue.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QStringList>
#include <QWidget>

TerminalProxyAdvice::TerminalProxyAdvice(QWidget *window, int localPort, bool setsSystemProxy)
    : QObject(window)
    , m_boxes(new BoxQueue(window))
    , m_localPort(localPort)
    , m_setsSystemProxy(setsSystemProxy)
{
}

QString TerminalProxyAdvice::noteShownKey()
{
    return QStringLiteral("desktopProxyNoteShown");
}

QString TerminalProxyAdvice::shellLines(int localPort)
{
    const QString address = QStringLiteral("127.0.0.1:%1").arg(localPort);
    const QString http = QStringLiteral("http://") + address;
    // all_proxy is what programs (curl and the tools built on it) fall back to for every
    // protocol that has no variable of its own, and only SOCKS carries any protocol; the
    // core's local listener speaks HTTP and SOCKS on the same port. "socks5h" leaves name
    // lookups to the proxy, as the HTTP proxy does for http and https.
    const QString socks = QStringLiteral("socks5h://") + address;
    // Local services must not go through the proxy.
    const QString direct = QStringLiteral("localhost,127.0.0.1,::1");

    const QStringList names{QStringLiteral("http_proxy"), QStringLiteral("https_proxy"),
                            QStringLiteral("all_proxy"), QStringLiteral("no_proxy")};
    const QStringList values{http, http, socks, direct};
    QString lines;
    // Some programs read only the lower-case names (curl ignores HTTP_PROXY), others only
    // the upper-case ones.
    for (const bool upper : {false, true}) {
        for (int i = 0; i < names.size(); ++i)
            lines += QStringLiteral("export %1=%2\n").arg(upper ? names.at(i).toUpper() : names.at(i), values.at(i));
    }
    return lines;
}

void TerminalProxyAdvice::connectionEstablished()
{
    if (!m_setsSystemProxy || settingInt(noteShownKey()) != 0)
        return;
    if (desktopProxySettings() != DesktopProxySettings::None)
        return;
    // Asked again when the queue dropped it (the window was closed meanwhile); a second
    // connection before it ran finds it shown.
    m_boxes->post([this] { showNote(); });
}

void TerminalProxyAdvice::showNote()
{
    if (settingInt(noteShownKey()) != 0)
        return;
    // Recorded before the box runs: the user has the note in front of them even when the
    // program goes away before they answer it.
    setSettingInt(noteShownKey(), 1);
    m_boxes->showBox(QMessageBox::Information, tr("提示"),
                     tr("当前桌面没有供其他程序读取的系统代理设置，并非所有程序都会自动使用代理。\n\n"
                        "读取 GSettings 代理设置的程序会使用代理；按 http_proxy 等环境变量设置代理的程序"
                        "（例如终端中的命令）不会自动使用。\n\n"
                        "在菜单中选择“复制终端代理设置”，再粘贴到终端中运行，该终端中启动的程序即可使用代理。"));
}

void TerminalProxyAdvice::copyShellLines()
{
    QGuiApplication::clipboard()->setText(shellLines(m_localPort));
    m_boxes->show(QMessageBox::Information, tr("已复制"),
                  tr("终端代理设置已复制到剪贴板，粘贴到终端中运行即可。"));
}
