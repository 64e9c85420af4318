#include "proxy/desktopsession.h"

#include <QStringList>

namespace {

struct KnownDesktop
{
    const char *name; // lower case
    DesktopProxySettings settings;
};

// The one list of desktop names the client knows; the system proxy store it writes
// follows from it too. A session that lists GNOME among its names (Budgie, GNOME
// Flashback, Ubuntu's session) is matched through that entry.
//
// GNOME's proxy settings are read where the desktop's own settings write them and
// Chromium-based browsers and GLib programs take them from there: GNOME and the
// desktops on top of its settings (Ubuntu, Unity, Budgie, Cinnamon, Pantheon, Deepin,
// UKUI). MATE writes the same keys from its own settings tool, yet neither GLib (which
// wants "GNOME" in the list) nor Chromium reads them there, so for the programs that
// matter MATE has no store. The named desktops of the last group are listed so that a
// mixed list such as "XFCE:GNOME" is decided by its first entry, as those programs do.
const KnownDesktop kKnownDesktops[] = {
    {"gnome", DesktopProxySettings::Gnome},
    {"gnome-flashback", DesktopProxySettings::Gnome},
    {"gnome-classic", DesktopProxySettings::Gnome},
    {"ubuntu", DesktopProxySettings::Gnome},
    {"unity", DesktopProxySettings::Gnome},
    {"budgie", DesktopProxySettings::Gnome},
    {"budgie-desktop", DesktopProxySettings::Gnome},
    {"x-cinnamon", DesktopProxySettings::Gnome},
    {"cinnamon", DesktopProxySettings::Gnome},
    {"pantheon", DesktopProxySettings::Gnome},
    {"deepin", DesktopProxySettings::Gnome},
    {"ukui", DesktopProxySettings::Gnome},

    {"kde", DesktopProxySettings::Kde},
    {"plasma", DesktopProxySettings::Kde},
    {"plasmawayland", DesktopProxySettings::Kde},

    {"xfce", DesktopProxySettings::None},
    {"lxqt", DesktopProxySettings::None},
    {"lxde", DesktopProxySettings::None},
    {"mate", DesktopProxySettings::None},
    {"enlightenment", DesktopProxySettings::None},
    {"sway", DesktopProxySettings::None},
    {"hyprland", DesktopProxySettings::None},
    {"i3", DesktopProxySettings::None},
    {"wlroots", DesktopProxySettings::None},
};

bool knownDesktop(const QString &name, DesktopProxySettings *settings)
{
    const QString key = name.trimmed().toLower();
    for (const KnownDesktop &desktop : kKnownDesktops) {
        if (key == QLatin1String(desktop.name)) {
            *settings = desktop.settings;
            return true;
        }
    }
    return false;
}

} // namespace

DesktopProxySettings desktopProxySettings()
{
    return desktopProxySettings(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), qEnvironmentVariable("XDG_SESSION_DESKTOP"));
}

DesktopProxySettings desktopProxySettings(const QString &currentDesktop, const QString &sessionDesktop)
{
    QStringList names = currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    names.append(sessionDesktop);
    DesktopProxySettings settings = DesktopProxySettings::None;
    for (const QString &name : qAsConst(names)) {
        if (knownDesktop(name, &settings))
            return settings;
    }
    return DesktopProxySettings::None;
}
