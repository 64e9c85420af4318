#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/connectionbutton.h"
#include "ui/windowstyle.h"

#include <QMainWindow>
#include <QScopedPointer>
#include <QTest>
#include <QVBoxLayout>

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

// Focus that arrives with the window's activation draws no ring, and without a window
// manager the X server's focus settles a moment after the window is mapped; so the window
// is activated and left to settle before the button gets the focus as by Tab.
void focusByKeyboard(ConnectionButton *button)
{
    QWidget *window = button->window();
    if (!QTest::qWaitForWindowExposed(window))
        return;
    window->activateWindow();
    QTest::qWait(300);
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        return;
    button->clearFocus();
    button->setFocus(Qt::TabFocusReason);
}

// The button alone on a white panel, as it sits in the centre of the main panel, in each
// visual state and in the mouse and keyboard looks that change its painting.
void shootConnectionButton(ShotSession &session)
{
    const Look looks[] = {
        {"idle", ConnectionButton::Idle, nullptr},
        {"idle-hovered", ConnectionButton::Idle, hover},
        {"idle-pressed", ConnectionButton::Idle, press},
        {"idle-keyboard-focus", ConnectionButton::Idle, focusByKeyboard},
        {"busy", ConnectionButton::Busy, nullptr},
        {"connected", ConnectionButton::Connected, nullptr},
        {"connected-pressed", ConnectionButton::Connected, press},
        {"connected-keyboard-focus", ConnectionButton::Connected, focusByKeyboard},
        {"failed", ConnectionButton::Failed, nullptr},
        {"failed-hovered", ConnectionButton::Failed, hover},
    };
    for (const Look &look : looks) {
        QScopedPointer<QMainWindow> window(new QMainWindow);
        auto *central = new QWidget(window.data());
        central->setObjectName(QStringLiteral("centralwidget"));
        window->setCentralWidget(central);
        auto *layout = new QVBoxLayout(central);
        layout->setContentsMargins(24, 24, 24, 24);
        auto *button = new ConnectionButton(central);
        button->setObjectName(QStringLiteral("service_button"));
        layout->addWidget(button, 0, Qt::AlignCenter);
        applyWindowStyle(window.data());
        button->setVisualState(look.state);
        window->show();
        if (look.touch)
            look.touch(button);
        session.capture(window.data(), QStringLiteral("connection-button-%1").arg(QLatin1String(look.name)));
        window->hide();
    }
}

const ShotRegistration registration("connection-button", &shootConnectionButton);

} // namespace
