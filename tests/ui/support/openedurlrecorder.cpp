/*
 * Registers this object as the desktop URL handler for each taken-over scheme, storing each scheme
 * once so that the destructor unsets every one of them.
 */
#include "ui/support/openedurlrecorder.h"

#include <QDesktopServices>

OpenedUrlRecorder::OpenedUrlRecorder(QObject *parent)
    : QObject(parent)
{
}

OpenedUrlRecorder::~OpenedUrlRecorder()
{
    for (const QString &scheme : qAsConst(m_schemes))
        QDesktopServices::unsetUrlHandler(scheme);
}

void OpenedUrlRecorder::takeOverUsualSchemes()
{
    for (const char *scheme : {"http", "https", "file", "javascript", "ftp"})
        takeOver(QString::fromLatin1(scheme));
}

void OpenedUrlRecorder::takeOver(const QString &scheme)
{
    // Setting the handler again replaces the earlier one; the list check keeps each scheme to a
    // single unset call.
    QDesktopServices::setUrlHandler(scheme, this, "record");
    if (!m_schemes.contains(scheme))
        m_schemes.append(scheme);
}
