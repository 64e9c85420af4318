/*
 * Keeps a process-wide JSON-lines event log and the redaction applied to everything written or
 * reported. The registered secrets and the log directory live in function-local statics behind one
 * mutex taken through LockedLog, which also marks the thread so Qt messages raised meanwhile are
 * skipped instead of deadlocking. initEventLog sets the directory and installs the message
 * handler; before it logEvent writes nothing. Each record is redacted, stamped, and appended after
 * the file is rotated once it reaches 2 MiB.
 */
#include "log/eventlog.h"

#include "log/applicationidentity.h"
#include "log/protectpath.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <array>

namespace {

// 2 MiB; a file at or above this size is moved to ".1" before the next record is written.
constexpr qint64 kRotationSize = 2097152;
// Cap in characters, applied after replacement, so a cut can never leave part of a secret behind.
constexpr int kMaxTextLength = 4096;
const QString kRedacted = QStringLiteral("[redacted]");

// One non-recursive lock for the list of secrets, the directory, rotation and writes.
QMutex &logLock()
{
    static QMutex lock;
    return lock;
}

QStringList &sensitiveValues()
{
    static QStringList values;
    return values;
}

QString &logDirectoryRef()
{
    static QString directory;
    return directory;
}

// Set while this thread holds the lock: a Qt message raised by anything done under the
// lock would otherwise re-enter logEvent and deadlock on the non-recursive mutex.
thread_local bool insideLog = false;

struct LockedLog
{
    // The destructor clears the flag before the locker member releases the mutex.
    LockedLog() : locker(&logLock()) { insideLog = true; }
    ~LockedLog() { insideLog = false; }
    QMutexLocker locker;
};

const QRegularExpression &urlQueryPattern()
{
    static const QRegularExpression pattern(QStringLiteral("(https?://[^\\s?]+)\\?[^\\s]+"));
    return pattern;
}

const QRegularExpression &assignmentPattern()
{
    // Group 1 keeps the key and separator; the value runs to whitespace, comma or semicolon:
    // "Token: abc," becomes "Token: [redacted],".
    static const QRegularExpression pattern(
        QStringLiteral("((?:password|refreshToken|token|authorization|secret)\\s*[=:]\\s*)[^\\s,;]+"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Substring match ignoring case, so "refreshToken", "userEmail" and "DeviceId" all count as secret
// keys.
bool isSecretKey(const QString &key)
{
    static const std::array<QLatin1String, 7> words = {
        QLatin1String("password"), QLatin1String("token"),  QLatin1String("credential"),
        QLatin1String("authorization"), QLatin1String("secret"), QLatin1String("email"),
        QLatin1String("deviceid")};
    for (const QLatin1String &word : words) {
        if (key.contains(word, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

struct Span
{
    // Half-open: covers start up to, not including, end.
    int start;
    int end;
    bool operator<(const Span &other) const { return start < other.start; }
};

// Every stretch of `text` that a secret covers, overlapping stretches joined. Replacing
// secret by secret would let a shorter secret cut a longer one short ("[redacted]123"),
// leave the tail of a secret that shares characters with another, or match inside an
// earlier "[redacted]".
QVector<Span> secretSpans(const QString &text)
{
    QVector<Span> found;
    for (const QString &value : qAsConst(sensitiveValues())) {
        // Each occurrence counts, overlapping ones too, since the search resumes one past the last
        // match start.
        for (int at = text.indexOf(value); at >= 0; at = text.indexOf(value, at + 1))
            found.append({at, at + value.size()});
    }
    if (found.isEmpty())
        return found;
    // Sorted by start, then joined when a span begins before the last one ends: [2,6) and [4,9)
    // become [2,9), while touching spans such as [2,6) and [6,9) stay apart.
    std::sort(found.begin(), found.end());
    QVector<Span> joined{found.first()};
    // The first span meets itself here and joins without change.
    for (const Span &span : qAsConst(found)) {
        Span &last = joined.last();
        if (span.start < last.end)
            last.end = std::max(last.end, span.end);
        else
            joined.append(span);
    }
    return joined;
}

QString replaceSecrets(const QString &text)
{
    const QVector<Span> spans = secretSpans(text);
    if (spans.isEmpty())
        return text;
    QString result;
    result.reserve(text.size());
    int copied = 0;
    // Copies the text between spans and puts one marker per span: "ab SECRET cd" becomes "ab
    // [redacted] cd".
    for (const Span &span : spans) {
        result += text.midRef(copied, span.start - copied);
        result += kRedacted;
        copied = span.end;
    }
    result += text.midRef(copied);
    return result;
}

// Redaction without the lock; callers hold it.
QString redactTextLocked(QString text)
{
    // Registered secrets go first, so one inside a URL or assignment is already replaced before
    // the patterns run.
    text = replaceSecrets(text);
    // Both patterns need a character that most texts lack; checking for it first keeps
    // the common case free of regular-expression matching.
    if (text.contains(QLatin1Char('?')) && text.contains(QLatin1String("://")))
        text.replace(urlQueryPattern(), QStringLiteral("\\1?[redacted]"));
    if (text.contains(QLatin1Char('=')) || text.contains(QLatin1Char(':')))
        text.replace(assignmentPattern(), QStringLiteral("\\1[redacted]"));
    if (text.size() > kMaxTextLength)
        text.truncate(kMaxTextLength);
    return text;
}

QJsonValue redactJsonLocked(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return redactTextLocked(value.toString());
    case QJsonValue::Object: {
        const QJsonObject source = value.toObject();
        QJsonObject result;
        for (auto it = source.begin(); it != source.end(); ++it)
            result.insert(it.key(), isSecretKey(it.key()) ? QJsonValue(kRedacted) : redactJsonLocked(it.value()));
        return result;
    }
    case QJsonValue::Array: {
        QJsonArray result;
        for (const QJsonValue &element : value.toArray())
            result.append(redactJsonLocked(element));
        return result;
    }
    default:
        return value;
    }
}

QString logFilePath(const QString &directory)
{
    return directory + QStringLiteral("/client.jsonl");
}

// Returns whether the log file exists afterwards, so that the writer needs no second
// look at the file system on every record.
bool rotateIfFull(const QString &file)
{
    const QFileInfo info(file);
    if (!info.exists())
        return false;
    if (info.size() < kRotationSize)
        return true;
    // Shifts .2 to .3 and .1 to .2, then the current file to .1, dropping the oldest, so at most
    // three old files remain.
    QFile::remove(file + QStringLiteral(".3"));
    QFile::rename(file + QStringLiteral(".2"), file + QStringLiteral(".3"));
    QFile::rename(file + QStringLiteral(".1"), file + QStringLiteral(".2"));
    QFile::rename(file, file + QStringLiteral(".1"));
    // Asked again because a rename that fails leaves the current file in place.
    return QFileInfo::exists(file);
}

void appendLine(const QString &file, const QByteArray &line, bool created)
{
    // Opened and closed for each record, so no file handle stays open between records.
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // Owner-only permissions are set only on a file this call created.
    if (created)
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(line);
    out.close();
}

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Debug messages are dropped, as is any message raised while this thread holds the log lock.
    if (type == QtDebugMsg || insideLog)
        return;
    logEvent(QStringLiteral("qt_message"),
             {{QStringLiteral("severity"), static_cast<int>(type)}, {QStringLiteral("message"), message}});
}

} // namespace

QString dataDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Brallenvox");
}

// Returns a copy taken under the lock.
QString logDirectory()
{
    LockedLog lock;
    return logDirectoryRef();
}

bool initEventLog(const QString &directory)
{
    // Default: the "logs" folder under dataDirectory().
    const QString chosen = directory.isEmpty() ? dataDirectory() + QStringLiteral("/logs") : directory;
    {
        LockedLog lock;
        logDirectoryRef() = chosen;
    }
    // On failure the handler is not installed and neither start record is written.
    if (!QDir().mkpath(chosen) || !protectPath(chosen))
        return false;
    qInstallMessageHandler(messageHandler);
    logEvent(QStringLiteral("application_start"), {{QStringLiteral("log_directory"), chosen}});
    logEvent(QStringLiteral("tls_runtime"),
             {{QStringLiteral("supported"), QSslSocket::supportsSsl()},
              {QStringLiteral("runtime"), QSslSocket::sslLibraryVersionString()},
              {QStringLiteral("compiled"), QSslSocket::sslLibraryBuildVersionString()}});
    return true;
}

void logEvent(const QString &name, const QJsonObject &fields)
{
    // Formatting the time and pid needs no lock; only touching shared state does.
    const QString utc = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    const double pid = static_cast<double>(QCoreApplication::applicationPid());

    LockedLog lock;
    // A copy taken under the lock; empty until initEventLog has set it.
    const QString directory = logDirectoryRef();
    if (directory.isEmpty())
        return;
    const QString file = logFilePath(directory);
    // Rotation runs first, and "created" means no file existed to append to.
    const bool created = !rotateIfFull(file);

    // Fields are redacted first; the fixed keys are inserted afterwards, so they replace any field
    // of the same name and are not redacted.
    QJsonObject record = redactJsonLocked(fields).toObject();
    record.insert(QStringLiteral("event"), name);
    record.insert(QStringLiteral("utc"), utc);
    record.insert(QStringLiteral("version"), QString::fromLatin1(kApplicationVersion));
    record.insert(QStringLiteral("pid"), pid);

    // Compact JSON plus a newline: one record per line.
    appendLine(file, QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n', created);
}

QString redactText(const QString &text)
{
    LockedLog lock;
    return redactTextLocked(text);
}

QJsonValue redactJson(const QJsonValue &value)
{
    LockedLog lock;
    return redactJsonLocked(value);
}

void addSensitiveValue(const QString &value)
{
    if (value.isEmpty())
        return;
    LockedLog lock;
    // A value already registered is not added twice.
    if (!sensitiveValues().contains(value))
        sensitiveValues().append(value);
}
