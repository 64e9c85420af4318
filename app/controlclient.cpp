/*
 * Runs one control request against the client that is already running. runControlCommand parses
 * the options, connects to the single-instance address, writes one request line and waits for one
 * answer line. It then hands the result to finish, which prints it and passes the exit code
 * through. Failures found on this side (no address, no connection, no answer, an answer that
 * cannot be read) become a ControlReply through failure, so plain and --json output take the same
 * path as a real answer. answerWaitMs picks the wait for each command.
 */
#include "app/controlclient.h"

#include "app/singleapplication.h"
#include "app/startupmode.h"
#include "log/applicationidentity.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>

#include <cstdio>

namespace {

constexpr int kConnectWaitMs = 1000;

// Long enough for the engine's own limits to decide: a start may take its start timeout
// plus one probe per check address.
int answerWaitMs(ControlCommand command)
{
    switch (command) {
    case ControlCommand::Status:
        return 5000;
    case ControlCommand::Connect:
        return 120000;
    case ControlCommand::Disconnect:
    case ControlCommand::Toggle:
        break;
    }
    // Disconnect and Toggle fall through to here, as does any value outside the enum: 30 s.
    return 30000;
}

// Text from the service reaches a terminal here: no control or format characters, so a
// node name cannot move the cursor, recolour or rewrite what the user sees.
QString terminalText(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        // Each such character becomes one space, so the text keeps its length: "a\nb" prints as "a
        // b".
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            result.append(QLatin1Char(' '));
        else
            result.append(c);
    }
    return result;
}

QString stateText(const ControlReply &reply)
{
    if (!reply.signedIn)
        return QStringLiteral("Signed out");
    QString state = reply.state;
    // Only the first letter is raised, so "connected" prints as "Connected"; the filtering is
    // applied to the result afterwards.
    if (!state.isEmpty())
        state[0] = state.at(0).toUpper();
    QString text = terminalText(state);
    // Example: signed in, state "connected", node 7 named "x", port 1080 gives: Connected, node 7
    // "x", local port 1080.
    if (reply.nodeId > 0)
        text += QStringLiteral(", node %1 \"%2\"").arg(reply.nodeId).arg(terminalText(reply.node));
    return text + QStringLiteral(", local port %1").arg(reply.port);
}

void printLine(FILE *stream, const QString &line)
{
    // The line is converted to the locale's encoding and flushed at once, so output reaches a
    // terminal or pipe line by line.
    std::fprintf(stream, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stream);
}

int finish(const ControlOptions &options, const ControlReply &reply, int code)
{
    // With --json the reply goes to stdout as one line whatever ok says, including failures built
    // here; otherwise success goes to stdout and the message to stderr.
    if (options.json) {
        std::fputs(controlReplyLine(reply).constData(), stdout);
        std::fflush(stdout);
    } else if (reply.ok) {
        printLine(stdout, stateText(reply));
    } else {
        printLine(stderr, terminalText(reply.message));
    }
    return code;
}

ControlReply failure(const QString &state, const QString &message)
{
    ControlReply reply;
    reply.state = state;
    reply.message = message;
    return reply;
}

// Reads the answer line; empty when none came in time.
QByteArray readAnswer(QLocalSocket *socket, int waitMs)
{
    QByteArray received;
    const QDeadlineTimer deadline(waitMs);
    // The loop stops at the first newline, at the deadline, or once more than 16 times
    // kControlLineLimit bytes have come without one.
    while (!received.contains('\n') && received.size() <= kControlLineLimit * 16) {
        // waitForReadyRead gets only the deadline's remainder, so waitMs bounds the whole read,
        // not each chunk.
        if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(int(deadline.remainingTime())))
            break;
        received += socket->readAll();
    }
    const int end = received.indexOf('\n');
    // Anything after the first newline is dropped, and a partial line with no newline counts as no
    // answer.
    return end < 0 ? QByteArray() : received.left(end);
}

} // namespace

int runControlCommand(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));

    ControlOptions options;
    QString error;
    if (!parseControlOptions(argc, argv, &options, &error)) {
        printLine(stderr, error);
        return 2;
    }

    const QString notRunning = QStringLiteral("%1 is not running").arg(QString::fromLatin1(kApplicationName));
    const QString address = SingleApplication::serverAddress();
    QLocalSocket socket;
    // With an empty address no connection is tried; the check below then reports not running with
    // exit code 3.
    if (!address.isEmpty())
        socket.connectToServer(address);
    if (address.isEmpty() || !socket.waitForConnected(kConnectWaitMs))
        return finish(options, failure(QStringLiteral("not_running"), notRunning), 3);

    socket.write(controlRequestLine(options.request));
    const QByteArray line = readAnswer(&socket, answerWaitMs(options.request.command));
    ControlReply reply;
    if (line.isEmpty()) {
        const bool hungUp = socket.state() != QLocalSocket::ConnectedState;
        // An empty answer on a closed socket means the client hung up; on a socket still connected
        // it means the wait ran out, shown in whole seconds.
        return finish(options,
                      failure(QStringLiteral("unknown"),
                              hungUp ? QStringLiteral("The running client did not answer the command")
                                     : QStringLiteral("No answer within %1 s").arg(answerWaitMs(options.request.command) / 1000)),
                      1);
    }
    if (!readControlReply(line, &reply))
        return finish(options, failure(QStringLiteral("unknown"), QStringLiteral("The running client's answer is not understood")), 1);
    // A well-formed answer whose ok is false exits with 1 and prints the service's own message.
    return finish(options, reply, reply.ok ? 0 : 1);
}
