// The connection log window on its own and as the tray carries it: lines by level, the
// line limit, literal text, its place on the screen, and the tray's entry and engine wiring.
#include "ui/journalwindow.h"
#include "ui/trayholder.h"

#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "support/testenvironment.h"
#include "ui/support/windowtestmain.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFragment>
#include <QtTest>

#include <memory>

namespace {

QTextBrowser *logBrowser(JournalWindow *window)
{
    return window->findChild<QTextBrowser *>(QStringLiteral("logBrowser"));
}

QStringList lines(JournalWindow *window)
{
    QStringList result;
    const QTextDocument *document = logBrowser(window)->document();
    if (document->isEmpty())
        return result;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        result.append(block.text());
    return result;
}

QList<QTextFragment> fragments(const QTextBlock &block)
{
    QList<QTextFragment> result;
    for (auto it = block.begin(); !it.atEnd(); ++it)
        result.append(it.fragment());
    return result;
}

QAction *menuEntry(TrayHolder *tray, const QString &text)
{
    for (QAction *action : tray->contextMenu()->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class JournalWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void logCannotBeEditedAndHasItsOwnFontSize();
    void placement_data();
    void placement();

    void linesTakeTheColourOfTheirLevel_data();
    void linesTakeTheColourOfTheirLevel();
    void textIsShownLiterally_data();
    void textIsShownLiterally();
    void emptyTextIsIgnored();
    void oldestLinesLeaveAtTheLimit();
    void viewFollowsNewLinesOnlyFromTheEnd();
    void closingOnlyHides();

    void trayEntryShowsTheJournal();
    void engineLinesArriveThroughTheEventLoop();
    void journalGoesWithItsTray();

private:
    QTemporaryDir m_home;
};

void JournalWindowTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QVERIFY(initEventLog(m_home.filePath(QStringLiteral("logs"))));
}

void JournalWindowTest::cleanup()
{
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
}

// The log is read, never typed into, and shown in its own font size from the style sheet.
void JournalWindowTest::logCannotBeEditedAndHasItsOwnFontSize()
{
    JournalWindow window;
    window.appendLogMessage(QStringLiteral("已连接"), 1);
    window.show();
    QTextBrowser *browser = logBrowser(&window);
    QVERIFY(browser);
    const QString before = browser->toPlainText();
    browser->setFocus();
    QTest::keyClicks(browser, QStringLiteral("typed"));
    QTest::keyClick(browser, Qt::Key_Backspace);
    QCOMPARE(browser->toPlainText(), before);
    QCOMPARE(QFontInfo(browser->font()).pixelSize(), 14);
}

void JournalWindowTest::placement_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("expected");

    QTest::newRow("1920 wide, taskbar below") << QRect(0, 0, 1920, 1080) << QRect(0, 0, 1920, 1040) << QRect(1280, 720, 640, 320);
    QTest::newRow("wide screen") << QRect(0, 0, 2560, 1440) << QRect(0, 0, 2560, 1400) << QRect(1707, 974, 853, 426);
    // A third of the width would be narrower than the window may get: it keeps its
    // minimum size and its right and bottom edges stay on the screen.
    QTest::newRow("laptop") << QRect(0, 0, 1366, 768) << QRect(0, 0, 1366, 728) << QRect(766, 428, 600, 300);
    // Counted from the screen's origin, not from the available area's corner.
    QTest::newRow("panel on top") << QRect(0, 0, 1920, 1080) << QRect(0, 32, 1920, 1048) << QRect(1280, 728, 640, 320);
    QTest::newRow("primary screen right of another") << QRect(1920, 0, 1920, 1080) << QRect(1920, 0, 1920, 1040)
                                                     << QRect(3200, 720, 640, 320);
}

void JournalWindowTest::placement()
{
    QFETCH(QRect, screen);
    QFETCH(QRect, available);
    QFETCH(QRect, expected);
    QCOMPARE(JournalWindow::placement(screen, available, QSize(600, 300)), expected);
}

void JournalWindowTest::linesTakeTheColourOfTheirLevel_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QColor>("colour");
    const QColor black(Qt::black);
    const QColor warning(QStringLiteral("#EB7E26"));
    const QColor error(QStringLiteral("#D43217"));
    QTest::newRow("negative") << -1 << black;
    QTest::newRow("0") << 0 << black;
    QTest::newRow("1, engine event") << 1 << black;
    QTest::newRow("2") << 2 << warning;
    QTest::newRow("3, core output") << 3 << error;
    QTest::newRow("4") << 4 << error;
    QTest::newRow("5") << 5 << error;
    QTest::newRow("6") << 6 << black;
}

void JournalWindowTest::linesTakeTheColourOfTheirLevel()
{
    QFETCH(int, level);
    QFETCH(QColor, colour);

    JournalWindow window;
    window.appendLogMessage(QStringLiteral("connection_state {\"state\":\"Starting\"}"), 2);
    window.appendLogMessage(QStringLiteral("the line"), level);
    window.appendLogMessage(QStringLiteral("after it"), 3);

    QCOMPARE(lines(&window), (QStringList{"connection_state {\"state\":\"Starting\"}", "the line", "after it"}));
    const QTextBlock block = logBrowser(&window)->document()->findBlockByNumber(1);
    const QList<QTextFragment> parts = fragments(block);
    QCOMPARE(parts.size(), 1);
    QCOMPARE(parts.first().charFormat().foreground().color(), colour);
    // The neighbours keep their own colours.
    QCOMPARE(fragments(block.previous()).first().charFormat().foreground().color(), QColor(QStringLiteral("#EB7E26")));
    QCOMPARE(fragments(block.next()).first().charFormat().foreground().color(), QColor(QStringLiteral("#D43217")));
}

void JournalWindowTest::textIsShownLiterally_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("markup") << "<b>bold</b> <a href=\"file:///etc/passwd\">open</a> <img src=\"x.png\">"
                            << "<b>bold</b> <a href=\"file:///etc/passwd\">open</a> <img src=\"x.png\">";
    QTest::newRow("entities") << "a &amp; b &lt;c&gt; & d" << "a &amp; b &lt;c&gt; & d";
    QTest::newRow("spaces and tabs") << "ERROR  [0.12s]\toutbound/trojan[proxy]:   dial" << "ERROR  [0.12s]\toutbound/trojan[proxy]:   dial";
    QTest::newRow("line breaks stay in one line") << "first\nsecond\r\nthird" << "first\u2028second\u2028third";
}

void JournalWindowTest::textIsShownLiterally()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);

    JournalWindow window;
    window.appendLogMessage(text, 3);
    QCOMPARE(lines(&window), QStringList{shown});
    QTextBrowser *browser = logBrowser(&window);
    QCOMPARE(browser->toPlainText(), QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    for (const QTextFragment &part : fragments(browser->document()->firstBlock())) {
        QVERIFY(!part.charFormat().isAnchor());
        QVERIFY(!part.charFormat().isImageFormat());
        QCOMPARE(part.charFormat().fontWeight(), int(QFont::Normal));
    }
}

void JournalWindowTest::emptyTextIsIgnored()
{
    JournalWindow window;
    window.appendLogMessage(QString(), 1);
    QVERIFY(logBrowser(&window)->document()->isEmpty());
    window.appendLogMessage(QStringLiteral("one"), 1);
    window.appendLogMessage(QStringLiteral(""), 3);
    emit window.messageReceived(QStringLiteral("two"), 3);
    QCOMPARE(lines(&window), (QStringList{"one", "two"}));
}

void JournalWindowTest::oldestLinesLeaveAtTheLimit()
{
    JournalWindow window;
    for (int number = 1; number <= 1000; ++number)
        window.appendLogMessage(QStringLiteral("line %1").arg(number), number % 4);
    QStringList shown = lines(&window);
    QCOMPARE(shown.size(), 1000);
    QCOMPARE(shown.first(), QStringLiteral("line 1"));

    window.appendLogMessage(QStringLiteral("line 1001"), 1);
    shown = lines(&window);
    QCOMPARE(shown.size(), 1000);
    QCOMPARE(shown.first(), QStringLiteral("line 2"));
    QCOMPARE(shown.last(), QStringLiteral("line 1001"));
    // The line that is now first keeps its colour.
    QCOMPARE(fragments(logBrowser(&window)->document()->firstBlock()).first().charFormat().foreground().color(),
             QColor(QStringLiteral("#EB7E26")));
}

void JournalWindowTest::viewFollowsNewLinesOnlyFromTheEnd()
{
    JournalWindow window;
    for (int number = 0; number < 20; ++number)
        window.appendLogMessage(QStringLiteral("a line long enough to wrap in the view ").repeated(3), 1);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTextBrowser *browser = logBrowser(&window);
    const auto lastLineShown = [browser] {
        QTextCursor end(browser->document());
        end.movePosition(QTextCursor::End);
        return browser->viewport()->rect().contains(browser->cursorRect(end).center());
    };

    // A burst of core output, more than the view keeps, appended before the event loop
    // runs again, after lines that wrap: once the view has laid it all out and dropped
    // the oldest lines, the newest line is in sight.
    for (int number = 0; number < 1200; ++number)
        window.appendLogMessage(QStringLiteral("line %1").arg(number), 3);
    QTRY_VERIFY(lastLineShown());
    window.appendLogMessage(QStringLiteral("one more"), 1);
    QTRY_VERIFY(lastLineShown());

    // Someone reading further up is not pulled down by new lines.
    QScrollBar *bar = browser->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    const int reading = bar->value();
    for (int number = 0; number < 20; ++number)
        window.appendLogMessage(QStringLiteral("another %1").arg(number), 3);
    QTest::qWait(100); // nothing to wait for: the view's deferred layout runs after 10 ms
    QCOMPARE(bar->value(), reading);
    QVERIFY(!lastLineShown());

    // Back at the end, it follows again.
    bar->setValue(bar->maximum());
    window.appendLogMessage(QStringLiteral("last"), 1);
    QTRY_VERIFY(lastLineShown());
}

void JournalWindowTest::closingOnlyHides()
{
    QPointer<JournalWindow> window = new JournalWindow;
    window->appendLogMessage(QStringLiteral("kept"), 1);
    window->show();
    QVERIFY(!window->close());
    QVERIFY(window);
    QVERIFY(window->isHidden());
    window->show();
    QCOMPARE(lines(window), QStringList{"kept"});
    delete window;
}

void JournalWindowTest::trayEntryShowsTheJournal()
{
    QWidget panel;
    TrayHolder tray(&panel);
    QPointer<JournalWindow> journal = tray.journal();
    QVERIFY(journal);
    QVERIFY(!journal->parent());
    QVERIFY(journal->isHidden());

    QAction *entry = menuEntry(&tray, QStringLiteral("查看连接日志"));
    QVERIFY(entry);
    entry->trigger();
    QVERIFY(journal->isVisible());
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().contains(journal->geometry()), true);

    // Closed and opened again: the same window with its lines.
    journal->appendLogMessage(QStringLiteral("kept"), 1);
    journal->close();
    QVERIFY(journal->isHidden());
    entry->trigger();
    QVERIFY(journal->isVisible());
    QCOMPARE(tray.journal(), journal.data());
    QCOMPARE(lines(journal), QStringList{"kept"});
}

void JournalWindowTest::engineLinesArriveThroughTheEventLoop()
{
    QWidget panel;
    TrayHolder tray(&panel);
    ProxyHelper engine;
    tray.attachEngine(&engine);
    JournalWindow *journal = tray.journal();

    // A request without a node fails at once; its events reach the log view only when
    // control is back in the event loop, so the engine never waits for the window.
    QSignalSpy states(&engine, &ProxyHelper::stateChanged);
    engine.connectToNode(Node(), false);
    QCOMPARE(states.size(), 1);
    QCOMPARE(lines(journal), QStringList());
    QTRY_VERIFY(!lines(journal).isEmpty());
    QVERIFY(lines(journal).contains(QStringLiteral("connection_state {\"state\":\"Failed\"}")));

    // Lines of the core's output are coloured as errors.
    emit engine.logMessage(QStringLiteral("FATAL[0000] start service: <bind>"), 3);
    QTRY_COMPARE(lines(journal).last(), QStringLiteral("FATAL[0000] start service: <bind>"));
    const QTextBlock last = logBrowser(journal)->document()->lastBlock();
    QCOMPARE(fragments(last).first().charFormat().foreground().color(), QColor(QStringLiteral("#D43217")));
}

void JournalWindowTest::journalGoesWithItsTray()
{
    QWidget panel;
    auto *tray = new TrayHolder(&panel);
    QPointer<JournalWindow> journal = tray->journal();
    journal->appendLogMessage(QStringLiteral("old session"), 1);
    menuEntry(tray, QStringLiteral("查看连接日志"))->trigger();
    QPointer<QMenu> menu = tray->contextMenu();

    delete tray;
    QTRY_VERIFY(!journal);
    QTRY_VERIFY(!menu);

    // The next session's tray starts with an empty log.
    TrayHolder next(&panel);
    QVERIFY(next.journal());
    QVERIFY(lines(next.journal()).isEmpty());
}

WINDOW_TEST_MAIN(JournalWindowTest)
#include "tst_journalwindow.moc"
