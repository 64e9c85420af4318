/*
 * Pulls the exit address out of a trace response and writes the final report through QSaveFile,
 * refusing a path that holds anything but a regular file.
 */
#include "diagnostics/diagnosticreport.h"

#include "log/regularfile.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>

QString exitAddressFromTrace(const QByteArray &body)
{
    static const QRegularExpression pattern(QStringLiteral("(?:^|\n)ip=([^\r\n]+)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(body));
    return match.hasMatch() ? match.captured(1) : QString();
}

bool saveDiagnosticReport(const QString &path, const QJsonObject &report)
{
    // Checked again at the end of the run: the path may have changed hands meanwhile.
    if (!isAbsentOrRegularFile(path))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QJsonDocument(report).toJson(QJsonDocument::Indented);
    // A short write discards the temporary file, so the target keeps its old content.
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
