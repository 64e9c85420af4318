/*
 * Tests readRegularFile and isAbsentOrRegularFile against filesystem entries built fresh for each
 * data row. init gives every row a new temporary directory. prepare then builds one kind of entry
 * there. The two data functions pair each kind with the outcome expected from the code under test.
 */
#include "log/regularfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestRegularFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void reading_data();
    void reading();
    void replaceableTargets_data();
    void replaceableTargets();

private:
    QString prepare(const QString &kind);

    QScopedPointer<QTemporaryDir> m_dir;
};

void TestRegularFile::init()
{
    // QtTest calls init before every row, so an entry called "target" left by the previous row
    // never survives into the next one; resetting the pointer destroys the old directory, which
    // removes it.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// Makes the thing named by `kind` in the temporary directory and returns its path.
QString TestRegularFile::prepare(const QString &kind)
{
    // Every kind is built at the same name, "target". The "plain" file always gets the same ten
    // bytes, so regular files and links have a known size and known contents.
    const QString path = m_dir->filePath(QStringLiteral("target"));
    const QString plain = m_dir->filePath(QStringLiteral("plain"));
    QFile file(plain);
    if (!file.open(QIODevice::WriteOnly) || file.write("0123456789") != 10)
        qFatal("cannot write the fixture file");
    file.close();

    // A kind that none of the branches names, such as "missing", leaves "target" uncreated and
    // returns its path. "below a file" points through the regular file "plain", so the path cannot
    // exist at all.
    if (kind == QLatin1String("regular"))
        QFile::rename(plain, path);
    else if (kind == QLatin1String("link to regular"))
        QFile::link(plain, path);
    else if (kind == QLatin1String("dangling link"))
        QFile::link(m_dir->filePath(QStringLiteral("nowhere")), path);
    else if (kind == QLatin1String("link to /dev/zero"))
        QFile::link(QStringLiteral("/dev/zero"), path);
    else if (kind == QLatin1String("fifo"))
        ::mkfifo(QFile::encodeName(path).constData(), 0600);
    else if (kind == QLatin1String("directory"))
        QDir().mkdir(path);
    else if (kind == QLatin1String("device"))
        return QStringLiteral("/dev/null");
    else if (kind == QLatin1String("below a file"))
        return plain + QStringLiteral("/target");
    return path;
}

void TestRegularFile::reading_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("expected");

    // The column holds plain ints, so each enum value is converted once here and compared as an
    // int in reading.
    const int read = int(RegularFileRead::Read);
    const int missing = int(RegularFileRead::Missing);
    const int refused = int(RegularFileRead::Refused);
    QTest::newRow("regular file") << "regular" << qint64(64) << read;
    // The fixture has ten bytes, so a limit of 10 still reads and a limit of 9 is refused: a size
    // equal to the limit is allowed.
    QTest::newRow("exactly at the limit") << "regular" << qint64(10) << read;
    QTest::newRow("one byte over the limit") << "regular" << qint64(9) << refused;
    QTest::newRow("nothing there") << "missing" << qint64(64) << missing;
    // A path that runs through a regular file counts as absent, not refused.
    QTest::newRow("a file where a directory belongs") << "below a file" << qint64(64) << missing;
    QTest::newRow("link to a regular file") << "link to regular" << qint64(64) << refused;
    // A link is refused whatever it points to, even when its target does not exist.
    QTest::newRow("dangling link is not missing") << "dangling link" << qint64(64) << refused;
    QTest::newRow("link to /dev/zero") << "link to /dev/zero" << qint64(64) << refused;
    QTest::newRow("fifo without writer") << "fifo" << qint64(64) << refused;
    QTest::newRow("directory") << "directory" << qint64(64) << refused;
    QTest::newRow("character device") << "device" << qint64(64) << refused;
}

void TestRegularFile::reading()
{
    QFETCH(QString, kind);
    QFETCH(qint64, limit);
    QFETCH(int, expected);

    const QString path = prepare(kind);
    // Starting from "stale" shows that every outcome other than Read empties the output.
    QByteArray contents("stale");
    QString error;
    const RegularFileRead result = readRegularFile(path, limit, &contents, &error);

    QCOMPARE(int(result), expected);
    if (result == RegularFileRead::Read) {
        QCOMPARE(contents, QByteArray("0123456789"));
    } else {
        QVERIFY(contents.isEmpty());
        // An error message is expected exactly when the result is neither Read nor Missing.
        QCOMPARE(error.isEmpty(), result == RegularFileRead::Missing);
    }
}

void TestRegularFile::replaceableTargets_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("replaceable");

    // Only "nothing there" and a real regular file may be replaced; a link counts as not
    // replaceable even when it points to a regular file.
    QTest::newRow("nothing there") << "missing" << true;
    QTest::newRow("regular file") << "regular" << true;
    QTest::newRow("link to a regular file") << "link to regular" << false;
    QTest::newRow("dangling link") << "dangling link" << false;
    QTest::newRow("fifo") << "fifo" << false;
    QTest::newRow("directory") << "directory" << false;
    QTest::newRow("character device") << "device" << false;
}

void TestRegularFile::replaceableTargets()
{
    QFETCH(QString, kind);
    QFETCH(bool, replaceable);
    QCOMPARE(isAbsentOrRegularFile(prepare(kind)), replaceable);
}

QTEST_GUILESS_MAIN(TestRegularFile)
#include "tst_regularfile.moc"
