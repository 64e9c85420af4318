#pragma once

#include "support/childprocess.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The demo service (tools/demoservice) as a child process on a free 127.0.0.1 port,
// stopped by stop(), by the destructor and, should the test crash, by the kernel.
class DemoServiceProcess
{
public:
    DemoServiceProcess() = default;
    ~DemoServiceProcess();
    DemoServiceProcess(const DemoServiceProcess &) = delete;
    DemoServiceProcess &operator=(const DemoServiceProcess &) = delete;

    bool start(const QStringList &extraArguments, QString *error);
    void stop();

    QString baseUrl() const { return m_baseUrl; }       // http://127.0.0.1:PORT
    QString apiBaseUrl() const { return m_baseUrl + QStringLiteral("/clients/"); }

    // The control API: switches as in demoservice.py, and its recorded state.
    bool control(const QJsonObject &switches);
    QJsonObject state();
    // Plain request without signature or envelope, as a browser or an outsider sends it.
    QByteArray rawRequest(const QByteArray &method, const QString &path, const QByteArray &body,
                          const QByteArray &contentType, int *status = nullptr);

private:
    ChildProcess m_process;
    QString m_baseUrl;
};
