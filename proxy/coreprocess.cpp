/*
 * Starts the core as a QProcess child with merged output. prepareStart() runs before start(), so
 * the child inherits the binding setup, and finishStart() runs after it.
 */
#include "proxy/coreprocess.h"

#include <QFileInfo>

CoreProcess::CoreProcess(QObject *parent)
    : QProcess(parent)
{
    setProcessChannelMode(QProcess::MergedChannels);
}

void CoreProcess::startCore(const QString &program, const QStringList &arguments, bool bindToClient)
{
    setWorkingDirectory(QFileInfo(program).absolutePath());
    prepareStart(bindToClient);
    start(program, arguments, QIODevice::ReadWrite);
    finishStart();
}
