// Renders the connection button in each of its looks to PNG files, for looking at them
// on a real display (Xvfb):
//   connectionbuttonshots OUTPUT_DIRECTORY
// writes one picture per look and "connectionbutton-all.png" with all of them side by side.

#include "ui/connectionbutton.h"
#include "ui/windowstyle.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

struct Look
{
    const char *name;
    int state;
    std::function<void(ConnectionButton *)> touch;
};

void hover(ConnectionButton *button)
{
    button->setAttribute(Qt::WA_UnderMouse);
}

void press(ConnectionButton *button)
{
    hover(button);
    button->setDown(true);
}

void focusByKeyboard(ConnectionButton *button)
{
    button->setFocus(Qt::TabFocusReason);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    Q_INIT_RESOURCE(resources);
    if (argc != 2) {
        std::fprintf(stderr, "usage: connectionbuttonshots OUTPUT_DIRECTORY\n");
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(output.path());

    const Look looks[] = {
        {"idle", ConnectionButton::Idle, nullptr},
        {"idle-hovered", ConnectionButton::Idle, hover},
        {"idle-pressed", ConnectionButton::Idle, press},
        {"busy", ConnectionButton::Busy, nullptr},
        {"connected", ConnectionButton::Connected, nullptr},
        {"connected-pressed", ConnectionButton::Connected, press},
        {"failed", ConnectionButton::Failed, nullptr},
        {"idle-keyboard-focus", ConnectionButton::Idle, focusByKeyboard},
        {"connected-keyboard-focus", ConnectionButton::Connected, focusByKeyboard},
        {"failed-keyboard-focus", ConnectionButton::Failed, focusByKeyboard},
    };

    // Laid out like the main panel: a main window whose central widget the style sheet
    // makes white.
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Connection button"));
    auto *central = new QWidget(&window);
    central->setObjectName(QStringLiteral("centralwidget"));
    window.setCentralWidget(central);
    auto *grid = new QGridLayout(central);
    QVector<ConnectionButton *> buttons;
    int column = 0;
    int row = 0;
    for (const Look &look : looks) {
        auto *button = new ConnectionButton(central);
        button->setObjectName(QStringLiteral("service_button"));
        button->setVisualState(look.state);
        auto *caption = new QLabel(QString::fromLatin1(look.name), central);
        caption->setAlignment(Qt::AlignCenter);
        grid->addWidget(button, row * 2, column, Qt::AlignCenter);
        grid->addWidget(caption, row * 2 + 1, column, Qt::AlignCenter);
        buttons.append(button);
        if (++column == 5) {
            column = 0;
            ++row;
        }
    }
    applyWindowStyle(&window);
    window.show();
    window.activateWindow();

    // Let the window come up and the spinners turn for a while before taking pictures.
    QTimer::singleShot(700, &window, [&] {
        int index = 0;
        for (const Look &look : looks) {
            ConnectionButton *button = buttons[index++];
            if (look.touch)
                look.touch(button);
            button->repaint();
            button->grab().save(output.filePath(QStringLiteral("connectionbutton-%1.png")
                                                        .arg(QString::fromLatin1(look.name))));
        }
        window.grab().save(output.filePath(QStringLiteral("connectionbutton-all.png")));
        QApplication::quit();
    });
    return QApplication::exec();
}
