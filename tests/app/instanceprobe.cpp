// A windowed program with nothing but the single-instance guard and one hidden window,
// for the single-instance tests. It prints "running" and ends with 0 when another
// instance answered; "refused" (the reason on stderr) and ends with 1 when it found no
// private place to look for one; otherwise "serving", then "raised" each time its window
// is brought up, after which it hides again. With "--wait-for FILE" it holds still until
// FILE exists before it starts, so several copies can be let loose at one moment.

#include "app/singleapplication.h"
#include "app/windowsystem.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void waitForFile(const char *path)
{
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(QString::fromLocal8Bit(path)) && waited.elapsed() < 60000)
        ::usleep(200);
}

class RaiseReporter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Back into hiding at once, as a window closed to the tray, so that the next
        // start has to bring it up again.
        if (event->type() == QEvent::Show) {
            say("raised");
            QTimer::singleShot(0, static_cast<QWidget *>(watched), &QWidget::hide);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--wait-for") == 0)
        waitForFile(argv[2]);

    prepareWindowSystem();
    SingleApplication application(argc, argv);
    if (application.isRunning()) {
        say("running");
        return 0;
    }
    if (!application.guardProblem().isEmpty()) {
        say("refused");
        std::fprintf(stderr, "%s\n", qPrintable(application.guardProblem()));
        return 1;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("instance probe"));
    RaiseReporter reporter;
    window.installEventFilter(&reporter);
    application.mainWindow = &window;
    say("serving");
    return QApplication::exec();
}
