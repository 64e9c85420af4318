// Images on a screen scaled to 200 % (see main): each is drawn from a picture made at
// device resolution, never a 1x picture stretched to twice its size. The reference is the
// image's SVG source rendered straight at device resolution: a stretched 1x picture
// differs from it in blocks of 2x2 all along its edges, where a sharp one has the fine
// anti-aliased steps of the reference. Two SVG renderers (the resources are made by
// librsvg, the reference by Qt) also differ a little on high-contrast edges, so the bar
// is set by how far a stretched picture is off, not at zero.
#include "app/windowsystem.h"
#include "ui/mainpanel.h"

#include "log/eventlog.h"
#include "service/session.h"
#include "service/settings.h"
#include "support/testenvironment.h"
#include "ui/support/onenodesession.h"

#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QJsonArray>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int kScale = 2;

// What the resources were rendered from.
QString sourceOf(const QString &image)
{
    return sourceDirectory() + QStringLiteral("/ui/resources/images/src/") + image + QStringLiteral(".svg");
}

// The source at `devicePixels`, with transparency kept.
QImage renderSource(const QString &image, int devicePixels)
{
    QImage picture(devicePixels, devicePixels, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QSvgRenderer renderer(sourceOf(image));
    QPainter painter(&picture);
    renderer.render(&painter, QRectF(0, 0, devicePixels, devicePixels));
    return picture;
}

// How many pixels that the reference covers fully (so the background under them does
// not matter) `drawn` shows visibly otherwise at `at`. Renderers differ by a few levels on
// anti-aliased pixels; a stretched picture is off by a large part of the contrast.
int mismatchedPixels(const QImage &drawn, const QPoint &at, const QImage &reference)
{
    int mismatched = 0;
    for (int y = 0; y < reference.height(); ++y) {
        for (int x = 0; x < reference.width(); ++x) {
            const QRgb expected = reference.pixel(x, y);
            if (qAlpha(expected) != 255)
                continue;
            const QRgb seen = drawn.pixel(at.x() + x, at.y() + y);
            const int difference = qMax(qMax(qAbs(qRed(seen) - qRed(expected)), qAbs(qGreen(seen) - qGreen(expected))),
                                        qAbs(qBlue(seen) - qBlue(expected)));
            if (difference > 40)
                ++mismatched;
        }
    }
    return mismatched;
}

// How far the source drawn at the logical size and enlarged pixel by pixel, as a painter
// without smoothing enlarges a small pixmap, is from the source at device resolution.
int stretchedMismatch(const QString &image, int logicalSize)
{
    const QSize deviceSize = QSize(logicalSize, logicalSize) * kScale;
    QImage stretched(deviceSize, QImage::Format_ARGB32_Premultiplied);
    stretched.fill(Qt::white);
    QPainter painter(&stretched);
    painter.drawImage(0, 0, renderSource(image, logicalSize).scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    painter.end();
    return mismatchedPixels(stretched, QPoint(0, 0), renderSource(image, deviceSize.width()));
}

// True when `mismatched` is a small part of what a stretched picture gets wrong.
bool isSharp(int mismatched, int stretched)
{
    return stretched > 0 && mismatched * 4 <= stretched;
}

// The best place for `reference` in `area` of `drawn`: the fewest mismatched pixels.
int bestMatch(const QImage &drawn, const QRect &area, const QImage &reference)
{
    int best = reference.width() * reference.height();
    for (int y = area.top(); y + reference.height() <= area.bottom() + 1; ++y) {
        for (int x = area.left(); x + reference.width() <= area.right() + 1; ++x)
            best = qMin(best, mismatchedPixels(drawn, QPoint(x, y), reference));
    }
    return best;
}

void fillSession()
{
    fillOneNodeSession(true, QStringLiteral("2099-01-01"));
}

} // namespace

class HighDpiTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void iconsAreDrawnFromDeviceResolutionPictures_data();
    void iconsAreDrawnFromDeviceResolutionPictures();
    void nodeListShowsItsStatusSharply();

private:
    QTemporaryDir m_home;
};

void HighDpiTest::initTestCase()
{
    QCOMPARE(qApp->devicePixelRatio(), qreal(kScale));
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QVERIFY(initEventLog(m_home.filePath(QStringLiteral("logs"))));
}

void HighDpiTest::iconsAreDrawnFromDeviceResolutionPictures_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("size");
    // The node list's status marks, at the list's icon size.
    QTest::newRow("usable node") << QStringLiteral("status-good") << 16;
    QTest::newRow("unusable node") << QStringLiteral("status-bad") << 16;
    // The tray icon at the size of a large panel.
    QTest::newRow("tray, disconnected") << QStringLiteral("tray_off") << 32;
    QTest::newRow("tray, connected") << QStringLiteral("tray_on") << 32;
}

void HighDpiTest::iconsAreDrawnFromDeviceResolutionPictures()
{
    QFETCH(QString, image);
    QFETCH(int, size);
    // As a widget paints it into its window's backing store.
    QPixmap canvas(QSize(size, size) * kScale);
    canvas.setDevicePixelRatio(kScale);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    QIcon(QStringLiteral(":/images/%1.png").arg(image)).paint(&painter, QRect(0, 0, size, size));
    painter.end();

    const int mismatched = mismatchedPixels(canvas.toImage(), QPoint(0, 0), renderSource(image, size * kScale));
    const int stretched = stretchedMismatch(image, size);
    QVERIFY2(isSharp(mismatched, stretched), qPrintable(QStringLiteral("%1 pixels off, %2 when stretched").arg(mismatched).arg(stretched)));
}

void HighDpiTest::nodeListShowsItsStatusSharply()
{
    setSettingInt(QStringLiteral("lastNodeId"), 0);
    fillSession();
    auto panel = std::make_unique<MainPanel>();
    panel->startSession();
    auto *nodes = panel->findChild<QComboBox *>(QStringLiteral("node_selector"));
    QVERIFY(nodes);
    QCOMPARE(nodes->count(), 1);

    const QPixmap shown = nodes->grab();
    QCOMPARE(shown.devicePixelRatio(), qreal(kScale));
    // The mark sits at the left end of the list's field; the reference is looked for there.
    const int size = nodes->iconSize().width();
    const QRect field(0, 0, qMin(shown.width(), 60 * kScale), shown.height());
    const int mismatched = bestMatch(shown.toImage(), field, renderSource(QStringLiteral("status-good"), size * kScale));
    const int stretched = stretchedMismatch(QStringLiteral("status-good"), size);
    QVERIFY2(isSharp(mismatched, stretched), qPrintable(QStringLiteral("%1 pixels off, %2 when stretched").arg(mismatched).arg(stretched)));
    resetSession();
}

int main(int argc, char **argv)
{
    // A 200 % screen, set up as the client sets up every screen.
    qputenv("QT_SCALE_FACTOR", QByteArray::number(kScale));
    prepareWindowSystem();
    QApplication application(argc, argv);
    HighDpiTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_highdpi.moc"
