/*
 * Checks how ConnectionButton paints by grabbing it at four device pixels per point and sampling
 * colours at points given in the button's own coordinates, mostly on circles around its centre
 * (82, 82). Each test gets a fresh window holding a line edit and the button, with focus on the
 * edit, so focus and hover changes start from the edit. The spinner is found as the degrees of
 * radius 76 drawn in the accent, and the focus ring as those of radius 80. main sets
 * QT_SCALE_FACTOR before the QApplication exists, so the grabs come out four times larger than the
 * button.
 */
#include "ui/connectionbutton.h"

#include "app/windowsystem.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QtMath>
#include <QtTest>

#include <memory>

namespace {

// The test draws at four device pixels per point (see main), so even the 1.5-point rings
// have pixels that they cover completely and that show their exact colour.
constexpr int kScale = 4;

const QColor kAccent("#148579");
const QColor kFailedAccent("#B85C52");
const QColor kRing("#E2EAE9");
const QColor kConnectedRing("#CCEAE3");
const QColor kDisc("#F0F7F4");
const QColor kHoveredDisc("#E9F5F1");
const QColor kPressedDisc("#DCEFEA");
const QColor kWhite(Qt::white);

// Allows two units per channel so that small rounding and blending differences still match.
bool sameColour(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2
            && qAbs(a.blue() - b.blue()) <= 2 && qAbs(a.alpha() - b.alpha()) <= 2;
}

// The colour at a point given in the button's own coordinates.
QColor colourAt(const QImage &image, const QPointF &point)
{
    // Scales by kScale and truncates, e.g. the centre (82, 82) reads pixel (328, 328) of the grab.
    return image.pixelColor(int(point.x() * kScale), int(point.y() * kScale));
}

// A point on a circle around the button's centre (82, 82), `degrees` clockwise from
// three o'clock.
QPointF onCircle(qreal radius, qreal degrees)
{
    const qreal radians = qDegreesToRadians(degrees);
    // Clockwise because widget y grows downwards: 90 degrees gives (82, 82 + radius), the bottom
    // of the circle.
    return QPointF(82 + radius * qCos(radians), 82 + radius * qSin(radians));
}

QSet<int> accentDegrees(const QImage &image, qreal radius)
{
    QSet<int> degrees;
    // Only whole degrees are sampled, so the set holds at most 360 entries.
    for (int degree = 0; degree < 360; ++degree) {
        if (sameColour(colourAt(image, onCircle(radius, degree)), kAccent))
            degrees.insert(degree);
    }
    return degrees;
}

// Where the clockwise end of the spinner arc is, in degrees clockwise from three
// o'clock; -1 without an arc.
int spinnerLeadingEnd(const QImage &image)
{
    const QSet<int> arc = accentDegrees(image, 76);
    // A degree is the leading end when the next degree is not in the arc, e.g. an arc over
    // 300..359 and 0 ends at 0 because 1 is missing; a full circle has no such degree and gives
    // -1. QSet order is arbitrary, so this assumes a single arc.
    for (int degree : arc) {
        if (!arc.contains((degree + 1) % 360))
            return degree;
    }
    return -1;
}

// The share of the focus ring's circle drawn in the accent.
qreal focusRingCover(const QImage &image)
{
    // E.g. 270 accent degrees give 0.75; no accent pixel on the circle gives exactly 0.0.
    return accentDegrees(image, 80).size() / 360.0;
}

QString colourName(const QColor &colour)
{
    // HexArgb keeps the alpha, so failure messages show transparency differences too.
    return colour.name(QColor::HexArgb);
}

} // namespace

class ConnectionButtonTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void paintsEachState_data();
    void paintsEachState();
    void spinnerContinuesFromItsLastAngle();
    void focusRingFollowsTheFocusReason_data();
    void focusRingFollowsTheFocusReason();
    void mouseFocusShowsTheRingOnlyOnceAKeyIsPressed();

private:
    // The grab follows the device pixel ratio, so the image is kScale times the button's size in
    // points.
    QImage grabButton() const { return m_button->grab().toImage(); }

    // The edit and the button are children of the window, so resetting it in cleanup deletes all
    // three.
    std::unique_ptr<QWidget> m_window;
    QLineEdit *m_edit = nullptr;
    ConnectionButton *m_button = nullptr;
};

void ConnectionButtonTest::init()
{
    m_window = std::make_unique<QWidget>();
    auto *layout = new QHBoxLayout(m_window.get());
    m_edit = new QLineEdit(m_window.get());
    m_button = new ConnectionButton(m_window.get());
    m_button->setObjectName(QStringLiteral("service_button"));
    layout->addWidget(m_edit);
    layout->addWidget(m_button);
    m_window->show();
    // Waiting for activation lets the focus and hover events of the tests reach the widgets.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    // OtherFocusReason on the edit leaves the button unfocused and without a ring at the start of
    // each test.
    m_edit->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(m_edit->hasFocus());
}

void ConnectionButtonTest::cleanup()
{
    m_window.reset();
}

void ConnectionButtonTest::paintsEachState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("mouse");
    QTest::addColumn<QColor>("ring");
    QTest::addColumn<QColor>("spinner");
    QTest::addColumn<QColor>("disc");
    QTest::addColumn<QColor>("symbol");

    // "spinner" is the colour at a point of the outer ring that the arc covers while it is
    // fresh; without a spinner that point shows the ring.
    QTest::newRow("idle") << 0 << "away" << kRing << kRing << kDisc << kAccent;
    QTest::newRow("idle hovered") << 0 << "over" << kRing << kRing << kHoveredDisc << kAccent;
    QTest::newRow("idle pressed") << 0 << "pressed" << kRing << kRing << kPressedDisc << kAccent;
    QTest::newRow("busy") << 1 << "away" << kRing << kAccent << kDisc << kAccent;
    QTest::newRow("busy pressed") << 1 << "pressed" << kRing << kAccent << kPressedDisc << kAccent;
    QTest::newRow("connected") << 2 << "away" << kConnectedRing << kConnectedRing << kAccent << kWhite;
    QTest::newRow("connected hovered") << 2 << "over" << kConnectedRing << kConnectedRing << kAccent << kWhite;
    QTest::newRow("connected pressed") << 2 << "pressed" << kConnectedRing << kConnectedRing << kAccent << kWhite;
    QTest::newRow("failed") << 3 << "away" << kRing << kRing << kDisc << kFailedAccent;
    QTest::newRow("failed hovered") << 3 << "over" << kRing << kRing << kHoveredDisc << kFailedAccent;
}

void ConnectionButtonTest::paintsEachState()
{
    QFETCH(int, state);
    QFETCH(QString, mouse);
    QFETCH(QColor, ring);
    QFETCH(QColor, spinner);
    QFETCH(QColor, disc);
    QFETCH(QColor, symbol);

    // 0 idle, 1 busy, 2 connected and 3 failed, as the data rows pair them with their colours.
    m_button->setVisualState(state);
    QCOMPARE(m_button->visualState(), state);
    if (mouse != QLatin1String("away")) {
        // Moving over the edit first makes the move to the button's centre an actual entry that
        // sets underMouse.
        QTest::mouseMove(m_edit, QPoint(2, 2));
        QTest::mouseMove(m_button, QPoint(82, 82));
        QTRY_VERIFY(m_button->underMouse());
    }
    if (mouse == QLatin1String("pressed")) {
        // The press is held while the grab is taken and released only after it, so the pressed
        // look is what gets sampled.
        QTest::mousePress(m_button, Qt::LeftButton, {}, QPoint(82, 82));
        QVERIFY(m_button->isDown());
    }
    const QImage image = grabButton();
    if (mouse == QLatin1String("pressed"))
        QTest::mouseRelease(m_button, Qt::LeftButton, {}, QPoint(82, 82));

    // -45 degrees lies up and right of three o'clock, where a fresh arc runs; the gap point is 22
    // points from (81, 81) at 70 degrees above the horizontal, with y subtracted because it points
    // upwards.
    const struct {
        const char *where;
        QPointF point;
        QColor expected;
    } samples[] = {
        {"ring at the bottom", onCircle(76, 90), ring},
        {"ring at the left", onCircle(76, 180), ring},
        {"ring where a fresh spinner runs", onCircle(76, -45), spinner},
        {"disc left of the symbol", QPointF(40, 82), disc},
        {"disc right of the symbol", QPointF(124, 82), disc},
        {"disc in the symbol's gap", QPointF(81 + 22 * qCos(qDegreesToRadians(70.0)),
                                             81 - 22 * qSin(qDegreesToRadians(70.0))), disc},
        {"symbol circle at the bottom", QPointF(81, 103), symbol},
        {"symbol circle at the left", QPointF(59, 81), symbol},
        {"symbol stroke", QPointF(81, 66), symbol},
        {"symbol stroke's top", QPointF(81, 53), symbol},
    };
    for (const auto &sample : samples) {
        const QColor actual = colourAt(image, sample.point);
        // Stops at the first point that differs, naming it with both colours.
        if (!sameColour(actual, sample.expected)) {
            QFAIL(qPrintable(QStringLiteral("%1: %2 instead of %3")
                                     .arg(QLatin1String(sample.where), colourName(actual),
                                          colourName(sample.expected))));
        }
    }
}

void ConnectionButtonTest::spinnerContinuesFromItsLastAngle()
{
    m_button->setVisualState(1);
    // A fresh spinner's arc ends at three o'clock.
    QCOMPARE(spinnerLeadingEnd(grabButton()), 0);

    // Turning clockwise: the arc's end moves from three o'clock down towards six.
    QTRY_VERIFY(spinnerLeadingEnd(grabButton()) >= 60);
    const int stoppedAt = spinnerLeadingEnd(grabButton());
    QVERIFY(stoppedAt < 300);

    // Leaving the busy state hides the arc.
    m_button->setVisualState(0);
    QCOMPARE(spinnerLeadingEnd(grabButton()), -1);
    m_button->setVisualState(1);
    // Setting the busy state a second time must not restart the arc: it still resumes at
    // stoppedAt.
    m_button->setVisualState(1);
    QCOMPARE(spinnerLeadingEnd(grabButton()), stoppedAt);

    QTRY_VERIFY(spinnerLeadingEnd(grabButton()) > stoppedAt);
    // The connected state draws no arc.
    m_button->setVisualState(2);
    QCOMPARE(spinnerLeadingEnd(grabButton()), -1);
}

void ConnectionButtonTest::focusRingFollowsTheFocusReason_data()
{
    QTest::addColumn<Qt::FocusReason>("reason");
    QTest::addColumn<bool>("ring");

    QTest::newRow("tab") << Qt::TabFocusReason << true;
    QTest::newRow("backtab") << Qt::BacktabFocusReason << true;
    QTest::newRow("shortcut") << Qt::ShortcutFocusReason << true;
    QTest::newRow("mouse") << Qt::MouseFocusReason << false;
    QTest::newRow("window activation") << Qt::ActiveWindowFocusReason << false;
    QTest::newRow("other") << Qt::OtherFocusReason << false;
}

void ConnectionButtonTest::focusRingFollowsTheFocusReason()
{
    QFETCH(Qt::FocusReason, reason);
    QFETCH(bool, ring);

    m_button->setFocus(reason);
    QTRY_VERIFY(m_button->hasFocus());
    const qreal cover = focusRingCover(grabButton());
    // Keyboard reasons (tab, backtab, shortcut) draw the ring; mouse, activation and other reasons
    // leave the circle free of accent pixels.
    if (ring) {
        // A dashed ring: much of the circle, but not all of it.
        QVERIFY2(cover > 0.4 && cover < 0.9, qPrintable(QString::number(cover)));
    } else {
        QCOMPARE(cover, 0.0);
    }

    // Tabbing to the edit must remove the ring again.
    m_edit->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(!m_button->hasFocus());
    QCOMPARE(focusRingCover(grabButton()), 0.0);
}

void ConnectionButtonTest::mouseFocusShowsTheRingOnlyOnceAKeyIsPressed()
{
    QSignalSpy clicks(m_button, &QAbstractButton::clicked);
    // A click at the centre gives the button focus by mouse, which draws no ring.
    QTest::mouseClick(m_button, Qt::LeftButton, {}, QPoint(82, 82));
    QCOMPARE(clicks.count(), 1);
    QVERIFY(m_button->hasFocus());
    QCOMPARE(focusRingCover(grabButton()), 0.0);

    // Any key press, even a lone Shift, switches the ring on while the button keeps focus.
    QTest::keyClick(m_button, Qt::Key_Shift);
    QVERIFY(focusRingCover(grabButton()) > 0.4);

    // The keyboard's own activation is QPushButton's.
    QTest::keyClick(m_button, Qt::Key_Space);
    // Space activates the button, counting a second click.
    QCOMPARE(clicks.count(), 2);
}

int main(int argc, char **argv)
{
    // Set before QApplication is built so that the scale factor applies to every window of the
    // run.
    qputenv("QT_SCALE_FACTOR", QByteArray::number(kScale));
    prepareWindowSystem();
    QApplication application(argc, argv);
    ConnectionButtonTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_connectionbutton.moc"
