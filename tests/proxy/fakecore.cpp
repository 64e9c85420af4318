// A stand-in for the proxy core that shows, on cue, what the real one cannot: a check
// that prints and fails, a run that dies when the test says so, a listener that never opens,
// output without line breaks, and a controller that answers 204, 200, 401 or nothing.
//
// It speaks the core's command line ("check|run -c CONFIG") and reads its cue from
// "fake-core.json" next to its executable:
//   {"check": {"exit_code": 0, "output": "..."},
//    "run": {"listen": true, "output": "...", "unterminated_bytes": 0,
//            "exit_on_cue": false, "exit_code": 0, "crash": false,
//            "probe_status": 204, "controller": "204" | "200" | "401" | "silent"}}
// Every invocation appends "<mode> <pid>" to "fake-core-calls.log" there. With
// "exit_on_cue" the run ends (prints "exiting now", then exits with exit_code or kills
// itself when crash is set) once the test creates "fake-core-exit" there.
// The listener answers every plain proxied request itself with probe_status; it never
// connects anywhere.
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    default: return "Status";
    }
}

void respond(QTcpSocket *socket, int status)
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonFor(status)
                  + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
}

// Calls `handle` with the socket and the whole request (head and body) once it is in.
template<typename Handler>
void serve(QTcpServer *server, Handler handle)
{
    QObject::connect(server, &QTcpServer::newConnection, server, [server, handle] {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, handle] {
                QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
                socket->setProperty("buffer", buffer);
                const int headEnd = buffer.indexOf("\r\n\r\n");
                if (headEnd < 0)
                    return;
                int length = 0;
                for (const QByteArray &line : buffer.left(headEnd).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toInt();
                }
                if (buffer.size() < headEnd + 4 + length)
                    return;
                socket->setProperty("buffer", QByteArray());
                handle(socket, buffer);
            });
        }
    });
}

QByteArray header(const QByteArray &request, const QByteArray &name)
{
    for (const QByteArray &line : request.left(request.indexOf("\r\n\r\n")).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

int run(const QJsonObject &config, const QJsonObject &cue)
{
    print(cue.value("output").toString().toUtf8());
    const int unterminated = cue.value("unterminated_bytes").toInt();
    if (unterminated > 0)
        print(QByteArray(unterminated, 'u'));

    const QJsonObject inbound = config.value("inbounds").toArray().at(0).toObject();
    QTcpServer listener;
    if (cue.value("listen").toBool(true)) {
        if (!listener.listen(QHostAddress::LocalHost, quint16(inbound.value("listen_port").toInt()))) {
            print("FATAL listen: address already in use\n");
            return 1;
        }
        const int status = cue.value("probe_status").toInt(204);
        serve(&listener, [status](QTcpSocket *socket, const QByteArray &) { respond(socket, status); });
    }

    const QJsonObject clash = config.value("experimental").toObject().value("clash_api").toObject();
    const QString address = clash.value("external_controller").toString();
    const QByteArray secret = clash.value("secret").toString().toUtf8();
    QTcpServer controller;
    if (!address.isEmpty()) {
        if (!controller.listen(QHostAddress::LocalHost, quint16(address.section(':', -1).toInt()))) {
            print("FATAL controller: address already in use\n");
            return 1;
        }
        const QString mode = cue.value("controller").toString(QStringLiteral("204"));
        QJsonArray tags;
        for (const QJsonValue &outbound : config.value("outbounds").toArray()) {
            if (outbound.toObject().value("tag") == QStringLiteral("select"))
                tags = outbound.toObject().value("outbounds").toArray();
        }
        serve(&controller, [mode, secret, tags](QTcpSocket *socket, const QByteArray &request) {
            if (mode == QStringLiteral("silent"))
                return;
            if (mode != QStringLiteral("204")) {
                respond(socket, mode.toInt());
                return;
            }
            if (header(request, "Authorization") != "Bearer " + secret) {
                respond(socket, 401);
                return;
            }
            const QJsonValue name = QJsonDocument::fromJson(request.mid(request.indexOf("\r\n\r\n") + 4)).object().value("name");
            const bool known = request.startsWith("PUT /proxies/select ") && tags.contains(name);
            respond(socket, known ? 204 : 400);
        });
    }

    QTimer exitCue;
    if (cue.value("exit_on_cue").toBool()) {
        const bool crash = cue.value("crash").toBool();
        const int code = cue.value("exit_code").toInt();
        const QString cueFile = QCoreApplication::applicationDirPath() + QStringLiteral("/fake-core-exit");
        QObject::connect(&exitCue, &QTimer::timeout, [crash, code, cueFile] {
            if (!QFile::exists(cueFile))
                return;
            print("exiting now\n");
            if (crash)
                ::kill(::getpid(), SIGKILL);
            std::_Exit(code);
        });
        exitCue.start(20);
    }
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 4 || arguments.at(2) != QStringLiteral("-c")) {
        print("usage: fakecore check|run -c CONFIG\n");
        return 2;
    }
    const QString mode = arguments.at(1);
    const QString directory = QCoreApplication::applicationDirPath();
    QFile calls(directory + QStringLiteral("/fake-core-calls.log"));
    if (calls.open(QIODevice::Append))
        calls.write(mode.toUtf8() + ' ' + QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    calls.close();

    const QJsonObject cues = readJson(directory + QStringLiteral("/fake-core.json"));
    const QJsonObject config = readJson(arguments.at(3));
    if (config.isEmpty()) {
        print("FATAL cannot read configuration\n");
        return 1;
    }
    if (mode == QStringLiteral("check")) {
        const QJsonObject cue = cues.value("check").toObject();
        print(cue.value("output").toString().toUtf8());
        return cue.value("exit_code").toInt();
    }
    if (mode == QStringLiteral("run"))
        return run(config, cues.value("run").toObject());
    return 2;
}
