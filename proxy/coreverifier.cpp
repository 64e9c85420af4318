/*
 * Verifies the core executable before it runs. verify() hashes the file with OpenSSL SHA-256 and
 * compares the result with the digest in version.json in the same folder, which must also name a
 * version. The fingerprint of the last accepted file is kept, so a later call on an unchanged file
 * returns true without reading it. Any change of path, size or modification time forces a new
 * hash.
 */
#include "proxy/coreverifier.h"

#include "log/jsontext.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>

#include <memory>

namespace {

const QString kMissingText = QStringLiteral("缺少 sing-box 内核或校验文件，请重新安装客户端。");
const QString kMismatchText = QStringLiteral("代理内核校验失败，请重新安装客户端。");

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

QString CoreVerifier::fingerprint(const QString &path)
{
    const QFileInfo info(path);
    return QStringLiteral("%1|%2|%3")
        .arg(info.absoluteFilePath())
        .arg(info.size())
        .arg(info.lastModified().toMSecsSinceEpoch());
}

// OpenSSL's SHA-256 uses the processor's SHA extensions where QCryptographicHash does
// not; on the core binary that is several times faster.
QString CoreVerifier::sha256Hex(QIODevice *device)
{
    // The unique_ptr frees the digest context on every return path, including the failures below.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    // The file is fed through in 1 MiB chunks, so memory use does not grow with the file's size.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 read = device->read(buffer.data(), buffer.size());
        // A read error yields an empty digest, which verify() treats as a mismatch.
        if (read < 0)
            return {};
        if (read == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.constData(), static_cast<size_t>(read)) != 1)
            return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return {};
    // For SHA-256 the length is 32, which gives 64 hex characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(length)).toHex());
}

bool CoreVerifier::verify(const QString &corePath, QString *error, QString *digest)
{
    if (digest)
        digest->clear();
    const QString currentFingerprint = fingerprint(corePath);
    // The remembered result counts only while the file exists and its fingerprint is unchanged.
    if (QFileInfo::exists(corePath) && currentFingerprint == m_verifiedFingerprint)
        return true;

    QFile core(corePath);
    QFile checksums(QFileInfo(corePath).absolutePath() + QStringLiteral("/version.json"));
    // Both files must open; if either is missing, the reinstall message is given.
    if (!core.open(QIODevice::ReadOnly) || !checksums.open(QIODevice::ReadOnly)) {
        setError(error, kMissingText);
        return false;
    }

    // Missing keys read as empty strings. The listed digest is lowercased so that it compares with
    // sha256Hex()'s lowercase output.
    const QJsonObject listed = parseJsonText(checksums.readAll()).object();
    m_coreVersion = listed.value(QStringLiteral("version")).toString();
    const QString expected = listed.value(QStringLiteral("sha256")).toString().toLower();

    const QString actual = sha256Hex(&core);
    if (actual.isEmpty() || actual != expected || m_coreVersion.isEmpty()) {
        setError(error, kMismatchText);
        return false;
    }
    // Only a success updates the remembered fingerprint; a failed check leaves the previous one in
    // place.
    m_verifiedFingerprint = currentFingerprint;
    if (digest)
        *digest = actual;
    return true;
}
