#pragma once

#include "support/eventlogreader.h"
#include "support/localtestnode.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class ProxyHelper;

// What the engine tests against the real core and local trojan servers set up alike:
// private user directories and an event log under a throwaway root, the trojan servers
// with their test CA as the only trusted root, and the controller secrets the engines write
// as they start, for the tests that look for them where they must not be.
class LocalEngineTest : public QObject
{
protected:
    // For initTestCase: checks for the real core, then sets up the directories, the log and
    // `trojanServers` servers. Empty on success, else what is missing or failed.
    QString setUpLocalEngine(int trojanServers = 1);

    // The events logged since m_eventMark.
    QList<QJsonObject> newEvents() const { return readEvents(m_logDirectory).mid(m_eventMark); }
    // Adds the controller secret of `engine` to m_secrets each time it starts, also when
    // recovery restarts it.
    void rememberSecretOnStart(ProxyHelper *engine);

    QTemporaryDir m_root;
    QString m_logDirectory;
    LocalTestNode m_node;
    int m_eventMark = 0;
    QStringList m_secrets;
};
