// The connection's look and wording in each engine state, worked out without a window or
// a core.
#include "ui/connectionpresentation.h"

#include <QtTest>

class ConnectionPresentationTest : public QObject
{
    Q_OBJECT

private slots:
    void eachState_data();
    void eachState();
};

void ConnectionPresentationTest::eachState_data()
{
    QTest::addColumn<ProxyHelper::State>("state");
    QTest::addColumn<QStringList>("expected");
    // look, tooltip, status, hint, chip, online, failed, button
    QTest::newRow("Disconnected") << ProxyHelper::Disconnected
                                  << QStringList{"0", "点击连接", "尚未连接", "点击上方按钮，开始连接", "未连接", "0", "0", "enabled"};
    QTest::newRow("Starting") << ProxyHelper::Starting
                              << QStringList{"1", "正在连接，点击可取消", "正在连接…", "正在检测线路，点击按钮可取消", "连接中", "0", "0", "enabled"};
    QTest::newRow("Checking") << ProxyHelper::Checking
                              << QStringList{"1", "正在连接，点击可取消", "正在连接…", "正在检测线路，点击按钮可取消", "连接中", "0", "0", "enabled"};
    // The node's name is the service's text: isolated, so it cannot reorder ours.
    QTest::newRow("Connected") << ProxyHelper::Connected
                               << QStringList{"2", "已连接，点击断开", "连接已建立", "\u2068香港 \u202e01\u2069 · 点击上方按钮断开", "已连接", "1", "0", "enabled"};
    QTest::newRow("Stopping") << ProxyHelper::Stopping
                              << QStringList{"1", "正在断开，请稍候", "正在断开…", "正在结束当前连接", "断开中", "0", "0", "disabled"};
    QTest::newRow("Failed") << ProxyHelper::Failed
                            << QStringList{"3", "点击连接", "暂时无法连接", "请重试或选择其他线路", "连接失败", "0", "1", "enabled"};
}

void ConnectionPresentationTest::eachState()
{
    QFETCH(ProxyHelper::State, state);
    QFETCH(QStringList, expected);
    const ConnectionPresentation shown = presentConnection(state, QStringLiteral("香港 \u202e01"));
    const QStringList row{QString::number(shown.look), shown.toolTip, shown.status, shown.hint, shown.chip,
                          QString::number(shown.online), QString::number(shown.failed),
                          shown.buttonEnabled ? QStringLiteral("enabled") : QStringLiteral("disabled")};
    QCOMPARE(row, expected);
}

QTEST_APPLESS_MAIN(ConnectionPresentationTest)
#include "tst_connectionpresentation.moc"
