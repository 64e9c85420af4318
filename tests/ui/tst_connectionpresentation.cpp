// The connection's look and wording in each engine state, and while the engine repairs a
// lost connection, worked out without a window or a core.
#include "ui/connectionpresentation.h"

#include <QtTest>

Q_DECLARE_METATYPE(RecoveryNote)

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
    QTest::addColumn<RecoveryNote>("note");
    QTest::addColumn<QStringList>("expected");
    // look, tooltip, status, hint, chip, online, failed, button
    QTest::newRow("Disconnected") << ProxyHelper::Disconnected << RecoveryNote::None
                                  << QStringList{"0", "点击连接", "尚未连接", "点击上方按钮，开始连接", "未连接", "0", "0", "enabled"};
    QTest::newRow("Starting") << ProxyHelper::Starting << RecoveryNote::None
                              << QStringList{"1", "正在连接，点击可取消", "正在连接…", "正在检测线路，点击按钮可取消", "连接中", "0", "0", "enabled"};
    QTest::newRow("Checking") << ProxyHelper::Checking << RecoveryNote::None
                              << QStringList{"1", "正在连接，点击可取消", "正在连接…", "正在检测线路，点击按钮可取消", "连接中", "0", "0", "enabled"};
    // The node's name is the service's text: isolated, so it cannot reorder ours.
    QTest::newRow("Connected") << ProxyHelper::Connected << RecoveryNote::None
                               << QStringList{"2", "已连接，点击断开", "连接已建立", "\u2068香港 \u202e01\u2069 · 点击上方按钮断开", "已连接", "1", "0", "enabled"};
    QTest::newRow("Stopping") << ProxyHelper::Stopping << RecoveryNote::None
                              << QStringList{"1", "正在断开，请稍候", "正在断开…", "正在结束当前连接", "断开中", "0", "0", "disabled"};
    QTest::newRow("Failed") << ProxyHelper::Failed << RecoveryNote::None
                            << QStringList{"3", "点击连接", "暂时无法连接", "请重试或选择其他线路", "连接失败", "0", "1", "enabled"};

    // The engine keeps the connection (and the system proxy) while it repairs it: busy, and
    // the button still ends it.
    const QStringList recovering{"1", "正在恢复，点击可断开", "连接中断，正在恢复…", "正在重新检测线路，点击按钮可断开", "恢复中", "0", "0", "enabled"};
    QTest::newRow("Connected, recovering") << ProxyHelper::Connected << RecoveryNote::Recovering << recovering;
    QTest::newRow("Connected, switched") << ProxyHelper::Connected << RecoveryNote::Switched
                                         << QStringList{"2", "已连接，点击断开", "连接已建立", "已切换到 \u2068香港 \u202e01\u2069 · 点击上方按钮断开", "已连接", "1", "0", "enabled"};
    // Given up: the engine stopped on its own, whichever way its stop ended.
    const QStringList gaveUp{"3", "点击连接", "线路不可用，已恢复原来的网络设置。", "请重试或选择其他线路", "连接失败", "0", "1", "enabled"};
    QTest::newRow("Disconnected, given up") << ProxyHelper::Disconnected << RecoveryNote::GaveUp << gaveUp;
    QTest::newRow("Failed, given up") << ProxyHelper::Failed << RecoveryNote::GaveUp << gaveUp;
    // A note the state has moved past says nothing: the user's disconnect during a repair,
    // a new connection after giving up, a switched connection that ended.
    QTest::newRow("Stopping, recovering") << ProxyHelper::Stopping << RecoveryNote::Recovering
                                          << QStringList{"1", "正在断开，请稍候", "正在断开…", "正在结束当前连接", "断开中", "0", "0", "disabled"};
    QTest::newRow("Starting, given up") << ProxyHelper::Starting << RecoveryNote::GaveUp
                                        << QStringList{"1", "正在连接，点击可取消", "正在连接…", "正在检测线路，点击按钮可取消", "连接中", "0", "0", "enabled"};
    QTest::newRow("Disconnected, switched") << ProxyHelper::Disconnected << RecoveryNote::Switched
                                            << QStringList{"0", "点击连接", "尚未连接", "点击上方按钮，开始连接", "未连接", "0", "0", "enabled"};
}

void ConnectionPresentationTest::eachState()
{
    QFETCH(ProxyHelper::State, state);
    QFETCH(RecoveryNote, note);
    QFETCH(QStringList, expected);
    const ConnectionPresentation shown = presentConnection(state, QStringLiteral("香港 \u202e01"), note);
    const QStringList row{QString::number(shown.look), shown.toolTip, shown.status, shown.hint, shown.chip,
                          QString::number(shown.online), QString::number(shown.failed),
                          shown.buttonEnabled ? QStringLiteral("enabled") : QStringLiteral("disabled")};
    QCOMPARE(row, expected);
}

QTEST_APPLESS_MAIN(ConnectionPresentationTest)
#include "tst_connectionpresentation.moc"
