#pragma once

#include <QString>

// Which proxy settings the programs of the running desktop session follow. Browsers and
// GLib programs read GNOME's GSettings on GNOME and the desktops built on it, KDE
// programs read KDE's kioslaverc on Plasma, and everywhere else (XFCE, LXQt, sway, i3,
// ...) programs read no desktop store at all: they follow environment variables, if any.
enum class DesktopProxySettings
{
    Gnome,
    Kde,
    None,
};

// The settings of this session, from XDG_CURRENT_DESKTOP and XDG_SESSION_DESKTOP.
DesktopProxySettings desktopProxySettings();

// The same decision from the two variables' values: `currentDesktop` is a colon-separated
// list in order of preference, `sessionDesktop` one name; names match case-insensitively.
// The first name the client knows decides, the current desktop's before the session's.
DesktopProxySettings desktopProxySettings(const QString &currentDesktop, const QString &sessionDesktop);
