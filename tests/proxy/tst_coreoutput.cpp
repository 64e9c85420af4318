/*
 * Tests CoreOutput, which turns chunks of process output into finished text lines. append returns
 * the lines completed by a chunk and keeps the unfinished rest pending for the next call, and
 * clear drops that rest. The rows cover lines split across reads, CRLF endings, blank lines,
 * colour escape codes and a UTF-8 character split between reads. A second test checks that pending
 * text stays within 16384 bytes.
 */
#include "proxy/coreoutput.h"

#include <QtTest>

class CoreOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
    void unfinishedLineIsBounded();
};

void CoreOutputTest::lines_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("one read, two lines") << QList<QByteArray>{"a\nb\n"} << QStringList{"a", "b"};
    // "next" has no newline yet, so it stays pending and is not returned.
    QTest::newRow("line split across reads") << QList<QByteArray>{"hel", "lo wor", "ld\nnext"} << QStringList{"hello world"};
    QTest::newRow("carriage return trimmed") << QList<QByteArray>{"one\r\ntwo\r\n"} << QStringList{"one", "two"};
    QTest::newRow("empty and blank lines dropped") << QList<QByteArray>{"\n\n  \t\nx\n"} << QStringList{"x"};
    QTest::newRow("unfinished line waits") << QList<QByteArray>{"no end"} << QStringList();
    QTest::newRow("colour codes stripped")
        << QList<QByteArray>{"+0000 2024-01-01 00:00:00 \x1b[31mFATAL\x1b[0m[0000] start service: listen\n"}
        << QStringList{"+0000 2024-01-01 00:00:00 FATAL[0000] start service: listen"};
    // The bytes of one character are split between the two reads, so decoding must wait for the
    // rest before producing the line.
    QTest::newRow("multi-byte character split across reads")
        << QList<QByteArray>{QByteArray("节点\xe5"), QByteArray("\x9c\xb0\xe5\x9d\x80\n")} << QStringList{QStringLiteral("节点地址")};
}

void CoreOutputTest::lines()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, expected);
    CoreOutput output;
    QStringList lines;
    for (const QByteArray &read : reads)
        lines += output.append(read);
    QCOMPARE(lines, expected);
}

void CoreOutputTest::unfinishedLineIsBounded()
{
    CoreOutput output;
    // Ten 3000-byte reads without a newline, 30000 bytes in all, must never leave more than 16384
    // bytes pending.
    for (int i = 0; i < 10; ++i) {
        QVERIFY(output.append(QByteArray(3000, 'a' + i)).isEmpty());
        QVERIFY(output.pendingSize() <= 16384);
    }
    const QStringList lines = output.append("!\nafter\n");
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.first().size() <= 16384 + 2);
    // The line keeps its newest bytes, the last 3000 'j' plus '!', so trimming drops the oldest
    // part.
    QVERIFY(lines.first().endsWith(QByteArray(3000, 'a' + 9) + '!'));
    QCOMPARE(lines.last(), QStringLiteral("after"));

    // One read far beyond the bound keeps only the line's end.
    output.clear();
    // A single read of 100004 bytes is cut down to its end before any newline arrives.
    QVERIFY(output.append(QByteArray(100000, 'u') + "tail").isEmpty());
    QVERIFY(output.pendingSize() <= 16384);
    const QStringList kept = output.append("\n");
    QCOMPARE(kept.size(), 1);
    QVERIFY(kept.first().size() <= 16384);
    QVERIFY(kept.first().endsWith(QStringLiteral("uuuutail")));

    // clear discards the pending "dropped", so the following newline completes no line.
    output.append("dropped");
    output.clear();
    QCOMPARE(output.append("\n"), QStringList());
}

QTEST_GUILESS_MAIN(CoreOutputTest)
#include "tst_coreoutput.moc"
