// windowshots OUTPUT_DIR [WINDOW...]: renders the registered windows (all, or the named
// ones) in each of their states to OUTPUT_DIR/<window>-<state>.png, or <window>-<state>@2x.png
// on a screen scaled to 200 % (QT_SCALE_FACTOR=2). --list prints the window names. Run it
// through scripts/screenshots.sh, which provides the display.

#include "app/windowsystem.h"
#include "log/applicationidentity.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/fontsubstitutions.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QStyleFactory>
#include <QTextStream>

namespace {

// Listing the windows or the help draws nothing: it must not need a display.
bool drawsNothing(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--list" || argument == "-h" || argument == "--help" || argument == "-?")
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (drawsNothing(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The pictures show the windows as the client shows them; at QT_SCALE_FACTOR=2 what a
    // 200 % screen shows.
    prepareWindowSystem();
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));
    installFontSubstitutions();

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("list"), QStringLiteral("Print the window names and stop.")});
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("Folder for the PNG files."));
    parser.addPositionalArgument(QStringLiteral("window"), QStringLiteral("Windows to render (default: all)."),
                                 QStringLiteral("[window...]"));
    parser.process(application);

    QTextStream out(stdout);
    if (parser.isSet(QStringLiteral("list"))) {
        for (const ShotEntry &entry : shotTable())
            out << entry.window << '\n';
        return 0;
    }
    QStringList windows = parser.positionalArguments();
    if (windows.isEmpty())
        parser.showHelp(2);
    const QString output = windows.takeFirst();

    ShotSession session(output);
    int shot = 0;
    for (const ShotEntry &entry : shotTable()) {
        if (!windows.isEmpty() && !windows.contains(QLatin1String(entry.window)))
            continue;
        entry.shoot(session);
        ++shot;
    }
    for (const QString &path : session.written())
        out << path << '\n';
    QTextStream err(stderr);
    for (const QString &failure : session.failures())
        err << "failed: " << failure << '\n';
    if (shot == 0)
        err << "no such window\n";
    return session.failures().isEmpty() && shot > 0 ? 0 : 1;
}
