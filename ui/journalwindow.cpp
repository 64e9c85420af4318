#include "ui/journalwindow.h"
#include "ui_journalwindow.h"

#include "ui/windowstyle.h"

#include <QCloseEvent>
#include <QColor>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace {

QColor levelColour(int logLevel)
{
    if (logLevel == 2)
        return QColor(QStringLiteral("#EB7E26"));
    if (logLevel >= 3 && logLevel <= 5)
        return QColor(QStringLiteral("#D43217"));
    return QColor(Qt::black);
}

// One appended line is one block of the document, so the line limit counts lines even
// when a sender passes text with line breaks in it.
QString asSingleBlock(QString text)
{
    const QChar lineSeparator(QChar::LineSeparator);
    text.replace(QStringLiteral("\r\n"), lineSeparator);
    text.replace(QLatin1Char('\r'), lineSeparator);
    text.replace(QLatin1Char('\n'), lineSeparator);
    text.replace(QChar(QChar::ParagraphSeparator), lineSeparator);
    return text;
}

} // namespace

JournalWindow::JournalWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_ui(new Ui::JournalWindow)
{
    m_ui->setupUi(this);
    applyWindowStyle(this);
    m_ui->logBrowser->document()->setMaximumBlockCount(kMaximumLines);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    placeOnPrimaryScreen();
    followTheNewestLines();
    connect(this, &JournalWindow::messageReceived, this, &JournalWindow::appendLogMessage);
}

JournalWindow::~JournalWindow() = default;

QRect JournalWindow::placement(const QRect &screen, const QRect &available, const QSize &minimum)
{
    const int width = available.width() / 3;
    const QSize size = QSize(width, width / 2).expandedTo(minimum);
    return QRect(screen.x() + available.width() - size.width(), screen.y() + available.height() - size.height(),
                 size.width(), size.height());
}

void JournalWindow::placeOnPrimaryScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    setGeometry(placement(screen->geometry(), screen->availableGeometry(), minimumSize()));
}

void JournalWindow::appendLogMessage(const QString &text, int logLevel)
{
    if (text.isEmpty())
        return;

    // Engine output is outside data: it goes in as plain text with a colour, never as
    // markup, so angle brackets, ampersands and runs of spaces show as they came.
    QTextCharFormat format;
    format.setForeground(levelColour(logLevel));

    QTextDocument *document = m_ui->logBrowser->document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (document->isEmpty())
        cursor.setCharFormat(format);
    else
        cursor.insertBlock(QTextBlockFormat(), format);
    cursor.insertText(asSingleBlock(text), format);
    cursor.endEditBlock();
}

void JournalWindow::followTheNewestLines()
{
    // The view lays a burst of lines out a while after they arrived, and dropping the
    // oldest lines shifts everything up, so the place cannot be fixed at append time:
    // whoever is at the end stays there as the text grows, whoever scrolled up stays put.
    QScrollBar *scrollBar = m_ui->logBrowser->verticalScrollBar();
    connect(scrollBar, &QScrollBar::valueChanged, this,
            [this, scrollBar](int value) { m_followingTheEnd = value >= scrollBar->maximum(); });
    connect(scrollBar, &QScrollBar::rangeChanged, this, [this, scrollBar](int, int maximum) {
        if (m_followingTheEnd)
            scrollBar->setValue(maximum);
    });
}

void JournalWindow::closeEvent(QCloseEvent *event)
{
    // The tray owns the window and opens it again; closing only puts it away.
    event->ignore();
    hide();
}
