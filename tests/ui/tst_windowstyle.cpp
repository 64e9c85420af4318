/*
 * Checks with Qt Test that applyWindowStyle gives a window the client's font, style sheet and
 * colours. StyledWindow builds a dialog of typical widgets with fixed object names and sizes, then
 * applies the style. Each test slot builds its own window and shows it. Some slots flip a dynamic
 * property through setState, then compare palette colours, font attributes or pixels grabbed from
 * the window. initTestCase runs first and sets the Fusion style, so every pixel check runs against
 * one base style.
 */
#include "ui/windowstyle.h"

#include "ui/support/windowtestmain.h"

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QStyle>
#include <QStyleFactory>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Yields true when the font database lists Simplified Chinese among the family's writing systems.
// A family it does not know gives an empty list, and so false.
bool drawsWithChineseFont(const QString &family)
{
    return QFontDatabase().writingSystems(family).contains(QFontDatabase::SimplifiedChinese);
}

// Families that actually drew the text, after Qt's per-character fallback.
QStringList familiesDrawing(const QString &text, const QFont &font)
{
    // The text is laid out as one line with no width limit, so glyphRuns covers every character.
    // Each run reports the raw font that drew it, so every fallback family shows up as its own
    // entry.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun &run : layout.glyphRuns())
        families.append(run.rawFont().familyName());
    return families;
}

// Scans every pixel with exact QColor equality, alpha included, and stops at the first match. An
// empty image yields false.
bool containsColour(const QImage &image, const QColor &colour)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == colour)
                return true;
        }
    }
    return false;
}

} // namespace

// A window of the usual widgets, styled as every window of the client is.
class StyledWindow : public QDialog
{
public:
    StyledWindow()
    {
        // The layout and every widget below are parented to the dialog, which owns and deletes
        // them.
        auto *layout = new QVBoxLayout(this);
        plainLabel = addWidget<QLabel>(layout, "plain_label", QStringLiteral("账号信息"));
        plainButton = addWidget<QPushButton>(layout, "plain_button", QStringLiteral("刷新"));
        loginButton = addWidget<QPushButton>(layout, "login_button", QStringLiteral("登录"));
        statusChip = addWidget<QLabel>(layout, "status_chip", QStringLiteral("未连接"));
        planCard = addWidget<QFrame>(layout, "plan_card", QString());
        // Fixed sizes keep the tests' pixel coordinates meaningful. For example, the card is 60 px
        // high, so y = 30 is its middle row.
        planCard->setFixedSize(200, 60);
        passwordEdit = new QLineEdit(this);
        passwordEdit->setObjectName(QStringLiteral("password_edit"));
        passwordEdit->setFixedSize(240, 42);
        layout->addWidget(passwordEdit);
        // The casts give both elements one pointer type, so the braced list can deduce an
        // initializer_list.
        for (QWidget *button : {static_cast<QWidget *>(plainButton), static_cast<QWidget *>(loginButton)})
            button->setFixedSize(120, 40);
        // The style is applied last so that every child already exists when the style sheet
        // reaches it.
        applyWindowStyle(this);
    }

    QLabel *plainLabel;
    QPushButton *plainButton;
    QPushButton *loginButton;
    QLabel *statusChip;
    QFrame *planCard;
    QLineEdit *passwordEdit;

    // The pixels of a child as they appear in the window, surroundings included.
    QImage pixelsOf(QWidget *child) { return grab(child->geometry()).toImage(); }

    // After the property changes, unpolishing and polishing again makes the style sheet
    // re-evaluate rules that depend on it. Without this step the palette keeps its old colours.
    static void setState(QWidget *widget, const char *property, bool value)
    {
        widget->setProperty(property, value);
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }

private:
    template <typename Widget>
    Widget *addWidget(QVBoxLayout *layout, const char *name, const QString &text)
    {
        auto *widget = new Widget(this);
        widget->setObjectName(QLatin1String(name));
        // QFrame has no setText, so this branch is removed at compile time and the card's empty
        // text is never used.
        if constexpr (!std::is_same_v<Widget, QFrame>)
            widget->setText(text);
        layout->addWidget(widget);
        return widget;
    }
};

class WindowStyleTest : public QObject
{
    Q_OBJECT

private slots:
    // Fusion is installed before any window is created, so the grabbed pixels do not depend on the
    // platform's native style.
    void initTestCase() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }
    void givesTheClientFontAndStyleSheet();
    void drawsChineseWithAChineseFont();
    void roundsAndFillsButtons();
    void greysOutDisabledLoginButton();
    void coloursStatusChipByState_data();
    void coloursStatusChipByState();
    void outlinesSelectedPlanCard();
    void drawsPlaceholderFainterThanText();

private:
    static const QColor kAccent;
};

const QColor WindowStyleTest::kAccent(QStringLiteral("#148579"));

void WindowStyleTest::givesTheClientFontAndStyleSheet()
{
    StyledWindow window;
    QCOMPARE(window.font().family(), QStringLiteral("Microsoft YaHei UI"));
    QCOMPARE(window.font().pointSize(), 10);
    QVERIFY(!window.font().italic());
    QCOMPARE(window.font().weight(), int(QFont::Normal));
    QVERIFY(window.styleSheet().startsWith(QStringLiteral("QWidget { font-family: \"Microsoft YaHei UI\"")));

    // Polishing resolves the style sheet, so the label's font and palette read here come from its
    // rules. The window font, by contrast, is given in points.
    window.show();
    window.plainLabel->ensurePolished();
    QCOMPARE(window.plainLabel->font().pixelSize(), 15);
    QCOMPARE(window.plainLabel->palette().color(QPalette::WindowText), QColor(QStringLiteral("#273A3A")));
}

void WindowStyleTest::drawsChineseWithAChineseFont()
{
    StyledWindow window;
    window.show();
    const QFont font = window.plainLabel->font();

    // The requested family itself must resolve to a Chinese face, not only fall back to
    // one character by character.
    QVERIFY2(drawsWithChineseFont(QFontInfo(font).family()), qPrintable(QFontInfo(font).family()));
    // 0x8D26 is the first character of the label's text. It is checked in the resolved font
    // itself, without fallback.
    QVERIFY(QFontMetrics(font).inFont(QChar(0x8D26))); // 账
    const QStringList families = familiesDrawing(window.plainLabel->text(), font);
    // Without this check, an empty list would let the loop below pass without testing anything.
    QVERIFY(!families.isEmpty());
    for (const QString &family : families)
        QVERIFY2(drawsWithChineseFont(family), qPrintable(family));
}

void WindowStyleTest::roundsAndFillsButtons()
{
    StyledWindow window;
    window.show();
    const QImage plain = window.pixelsOf(window.plainButton);
    const QImage login = window.pixelsOf(window.loginButton);
    const QColor windowBackground(Qt::white);

    // 7 px corners: the very corner shows the window behind, the middle of the edge does not.
    QCOMPARE(login.pixelColor(0, 0), windowBackground);
    QCOMPARE(login.pixelColor(0, login.height() / 2), kAccent);
    QCOMPARE(login.pixelColor(4, login.height() / 2), kAccent);
    QVERIFY(containsColour(login, Qt::white));

    // A plain button draws no frame of its own; its focus frame shows the rounding.
    QCOMPARE(plain.pixelColor(0, plain.height() / 2), windowBackground);
    // setFocus only takes effect in an active window. QTRY_VERIFY keeps processing events until
    // focus has moved.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.plainButton->setFocus();
    QTRY_VERIFY(window.plainButton->hasFocus());
    const QImage focused = window.pixelsOf(window.plainButton);
    const QColor focusFrame(QStringLiteral("#77B8A2"));
    QCOMPARE(focused.pixelColor(0, 0), windowBackground);
    // The frame covers columns 0 and 1 at mid-height and row 1 at mid-width.
    QCOMPARE(focused.pixelColor(0, focused.height() / 2), focusFrame);
    QCOMPARE(focused.pixelColor(1, focused.height() / 2), focusFrame);
    QCOMPARE(focused.pixelColor(focused.width() / 2, 1), focusFrame);
}

void WindowStyleTest::greysOutDisabledLoginButton()
{
    StyledWindow window;
    window.show();
    window.loginButton->setEnabled(false);
    const QImage login = window.pixelsOf(window.loginButton);
    QCOMPARE(login.pixelColor(4, login.height() / 2), QColor(QStringLiteral("#E4EFEB")));
    QVERIFY(containsColour(login, QColor(QStringLiteral("#8DACA0"))));
    // No accent pixel may remain anywhere, so the disabled look replaces both the fill and the
    // text colour.
    QVERIFY(!containsColour(login, kAccent));
}

void WindowStyleTest::coloursStatusChipByState_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("background");
    // The neutral row has an empty property name, so no state is set for it.
    QTest::newRow("neutral") << QByteArray() << QColor("#6C7C75") << QColor("#F1F5F2");
    QTest::newRow("online") << QByteArray("online") << QColor("#148579") << QColor("#E7F4ED");
    QTest::newRow("failed") << QByteArray("failed") << QColor("#A8564F") << QColor("#FBEEEB");
}

void WindowStyleTest::coloursStatusChipByState()
{
    QFETCH(QByteArray, property);
    QFETCH(QColor, text);
    QFETCH(QColor, background);

    StyledWindow window;
    window.show();
    if (!property.isEmpty())
        StyledWindow::setState(window.statusChip, property.constData(), true);
    QCOMPARE(window.statusChip->palette().color(QPalette::WindowText), text);
    const QImage chip = window.pixelsOf(window.statusChip);
    // The pixel is sampled 12 px in from the right edge at mid-height. It is away from the label's
    // text, which is left-aligned by default, so it reads the chip's background.
    QCOMPARE(chip.pixelColor(chip.width() - 12, chip.height() / 2), background);

    // Setting the property back to false must restore the neutral colour, so the state rules match
    // only the value true.
    if (!property.isEmpty()) {
        StyledWindow::setState(window.statusChip, property.constData(), false);
        QCOMPARE(window.statusChip->palette().color(QPalette::WindowText), QColor("#6C7C75"));
    }
}

void WindowStyleTest::outlinesSelectedPlanCard()
{
    StyledWindow window;
    window.show();
    const QImage plain = window.pixelsOf(window.planCard);
    // Unselected, the card has a 1 px border at x = 0 and white at x = 1. Selected, columns 0 and
    // 1 are accent and the tinted fill starts at x = 2.
    QCOMPARE(plain.pixelColor(0, 30), QColor(QStringLiteral("#DDE7E1")));
    QCOMPARE(plain.pixelColor(1, 30), QColor(Qt::white));

    StyledWindow::setState(window.planCard, "selected", true);
    const QImage selected = window.pixelsOf(window.planCard);
    QCOMPARE(selected.pixelColor(0, 30), kAccent);
    QCOMPARE(selected.pixelColor(1, 30), kAccent);
    QCOMPARE(selected.pixelColor(2, 30), QColor(QStringLiteral("#F5FAF7")));
}

// The darkest pixel's lightness among the edit's own pixels.
static int darkestLightness(QLineEdit *edit)
{
    // Grabs only the edit's own pixels, unlike pixelsOf, which includes its surroundings.
    const QImage image = edit->grab().toImage();
    // Starts from the highest lightness, 255, and keeps the minimum, so the darkest glyph pixel
    // sets the result.
    int darkest = 255;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            darkest = qMin(darkest, QColor(image.pixel(x, y)).lightness());
    return darkest;
}

void WindowStyleTest::drawsPlaceholderFainterThanText()
{
    StyledWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QLineEdit *edit = window.passwordEdit;

    edit->setText(QStringLiteral("请输入密码"));
    const int typed = darkestLightness(edit);
    edit->clear();
    edit->setPlaceholderText(QStringLiteral("请输入密码"));
    const int hint = darkestLightness(edit);
    // The placeholder must be more than 40 lightness units lighter. For example, typed text at 30
    // needs a hint of at least 71.
    QVERIFY2(hint > typed + 40, qPrintable(QStringLiteral("placeholder %1, text %2").arg(hint).arg(typed)));

    // Focus and a fresh style sheet both write the palette again (the grab waits until
    // the focus, and with it the text cursor, has gone).
    edit->setFocus();
    // Appending a space changes the style sheet string without changing its rules, which forces Qt
    // to apply it again.
    window.setStyleSheet(window.styleSheet() + QLatin1Char(' '));
    edit->clearFocus();
    QCOMPARE(darkestLightness(edit), hint);
    // The expected placeholder colour is the edit's text colour at alpha 0.5.
    QColor text = edit->palette().color(QPalette::Text);
    text.setAlphaF(0.5);
    QCOMPARE(edit->palette().color(QPalette::PlaceholderText), text);
}

WINDOW_TEST_MAIN(WindowStyleTest)
#include "tst_windowstyle.moc"
