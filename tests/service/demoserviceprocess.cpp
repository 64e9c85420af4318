/*
 * Runs the demo service script under python3 with port 0, reads its standard output until it
 * announces the loopback URL it listens on, and keeps that URL as the base for every later
 * request. rawRequest() sends one HTTP request through a short-lived network manager and blocks in
 * a nested event loop until the reply finishes or 15 seconds pass. control() and state() are thin
 * wrappers over rawRequest() for the service's /_demo endpoints. start() has to succeed before any
 * request, because the base URL stays empty until the announcement is read.
 */
#include "demoserviceprocess.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

DemoServiceProcess::~DemoServiceProcess()
{
    stop();
}

bool DemoServiceProcess::start(const QStringList &extraArguments, QString *error)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // The script's existence is not checked here; if the directory is wrong, the interpreter
    // exits, the read loop below stops, and its standard error ends up in the error text.
    const QString script = qEnvironmentVariable("BRALLENVOX_SOURCE_DIR") + QStringLiteral("/tools/demoservice/demoservice.py");
    if (python.isEmpty()) {
        *error = QStringLiteral("python3 not found");
        return false;
    }
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // With port 0 the actual port is not known in advance, so it has to be read back from the
    // announcement line.
    m_process.start(python, QStringList{script, QStringLiteral("--port"), QStringLiteral("0")} + extraArguments);
    if (!m_process.waitForStarted(10000)) {
        *error = m_process.errorString();
        return false;
    }
    static const QRegularExpression announcement(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
    QByteArray output;
    const QDeadlineTimer deadline(15000);
    // Output is accumulated because the announcement may arrive split over several reads; the
    // whole buffer is matched again after each wait of up to 200 ms, for at most 15 s or until the
    // process exits.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(200);
        output += m_process.readAllStandardOutput();
        const QRegularExpressionMatch match = announcement.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            m_baseUrl = match.captured(1);
            return true;
        }
    }
    *error = QStringLiteral("demo service did not start: ") + QString::fromUtf8(output + m_process.readAllStandardError());
    stop();
    return false;
}

void DemoServiceProcess::stop()
{
    m_process.stop(5000);
}

QByteArray DemoServiceProcess::rawRequest(const QByteArray &method, const QString &path, const QByteArray &body,
                                          const QByteArray &contentType, int *status)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(m_baseUrl + path));
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The single-shot timer also quits the loop, so a service that never answers cannot block the
    // test forever.
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->readAll(); // the reply goes with the manager
}

bool DemoServiceProcess::control(const QJsonObject &switches)
{
    int status = 0;
    rawRequest("POST", QStringLiteral("/_demo/control"), QJsonDocument(switches).toJson(QJsonDocument::Compact),
               "application/json", &status);
    // Only the HTTP status decides success; the body of the control answer is discarded.
    return status == 200;
}

QJsonObject DemoServiceProcess::state()
{
    // A body that is not a JSON object, including an empty one after a timeout, yields an empty
    // QJsonObject.
    return QJsonDocument::fromJson(rawRequest("GET", QStringLiteral("/_demo/state"), QByteArray(), QByteArray()))
        .object();
}
