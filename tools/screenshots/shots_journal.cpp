/*
 * Renders the journal window empty, after the lines of one connection, and after a long run of
 * lines. Each line goes to appendLogMessage with its text and level. The connection lines and the
 * long run go to the same window, so the last picture shows it after all 1218 lines have arrived.
 * The empty picture uses a window of its own.
 */
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/journalwindow.h"

#include <QScopedPointer>

namespace {

// One journal entry: UTF-8 text and the level passed unchanged to appendLogMessage.
struct Line
{
    const char *text;
    int level;
};

// What a connection that starts, runs and then loses its server looks like: engine events
// (level 1), the core's own output (level 3), and one line at the warning level 2, which
// other senders than the engine may use.
const Line kConnectionLines[] = {
    {"connection_requested {\"host\":\"hk01.example.net\",\"loaded_nodes\":3,\"node_id\":12,\"port\":443}", 1},
    {"connection_state {\"state\":\"Starting\"}", 1},
    {"core_verified {\"core_version\":\"1.11.4\",\"sha256\":\"9f2c4e0b7d1a55c3e8b0f6a2d4c7e91b\"}", 1},
    {"core_process_started {\"child_pid\":48211,\"core_version\":\"1.11.4\"}", 1},
    {"INFO[0000] network: updated default interface eth0, index 2", 3},
    {"INFO[0000] inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:54392", 3},
    {"INFO[0000] sing-box started (0.214s)", 3},
    {"core_listener_ready {\"port\":54392}", 1},
    {"connection_state {\"state\":\"Checking\"}", 1},
    {"proxy_probe_started {\"target_host\":\"www.gstatic.com\",\"timeout_ms\":15000}", 1},
    {"probe answered slowly: 2870 ms", 2},
    {"proxy_probe {\"message\":\"\",\"network_error\":0,\"status\":204,\"target_host\":\"www.gstatic.com\"}", 1},
    {"connection_state {\"state\":\"Connected\"}", 1},
    {"ERROR[0042] outbound/trojan[香港 01]: dial tcp 203.0.113.7:443: i/o timeout", 3},
    {"ERROR[0043] connection: open outbound connection: <nil> & retry", 3},
    {"core_process_exited {\"configuration_check\":false,\"exit_code\":1,\"exit_status\":0,\"expected_stop\":false}", 1},
    {"connection_failed {\"message\":\"代理核心意外退出。\"}", 1},
    {"connection_state {\"state\":\"Failed\"}", 1},
};

// Each state is captured from its own window or from the same window after more lines, and each
// window is hidden before the function moves on.
void shootJournal(ShotSession &session)
{
    QScopedPointer<JournalWindow> empty(new JournalWindow);
    session.capture(empty.data(), QStringLiteral("journal-empty"));
    empty->hide();

    QScopedPointer<JournalWindow> journal(new JournalWindow);
    for (const Line &line : kConnectionLines)
        journal->appendLogMessage(QString::fromUtf8(line.text), line.level);
    session.capture(journal.data(), QStringLiteral("journal-connection"));

    // A long run: the view follows the newest lines.
    for (int number = 1; number <= 1200; ++number)
        journal->appendLogMessage(QStringLiteral("DEBUG[%1] router: match[%2] domain_suffix=example.org => proxy")
                                      .arg(number, 4, 10, QLatin1Char('0')).arg(number % 7), number % 50 == 0 ? 3 : 1);
    // The loop's numbers are zero-padded to four digits and taken modulo 7, so number 7 gives
    // "DEBUG[0007] … match[0]". Every 50th line (50, 100 … 1200) goes in at level 3, which makes
    // 24 such lines among the 1200.
    session.capture(journal.data(), QStringLiteral("journal-long-run"));
    journal->hide();
}

const ShotRegistration registration("journal", &shootJournal);

} // namespace
