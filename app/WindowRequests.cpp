// SPDX-License-Identifier: GPL-3.0-or-later
#include "WindowRequests.h"

#include <QMessageBox>
#include <QWidget>

namespace {
constexpr const char *kActivationVariable = "XDG_ACTIVATION_TOKEN";
constexpr const char *kStartupVariable = "DESKTOP_STARTUP_ID";

// Sets an environment variable for the span of one call and puts the old value back, so a
// token meant for one activation does not linger for the next or leak into child processes.
class ScopedVariable
{
public:
    ScopedVariable(const char *name, const QByteArray &value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (!value.isEmpty())
            qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_old;
};
} // namespace

void raiseWindow(QWidget *window, const QByteArray &activationToken, const QByteArray &startupId)
{
    if (!window)
        return;
    window = window->window();
    if (window->isMinimized()) {
        const Qt::WindowStates state = window->windowState() & ~Qt::WindowMinimized;
        if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
            window->setWindowState(state);
            window->show();
        } else {
            window->showNormal();
        }
    } else if (!window->isVisible()) {
        return;
    }
    window->raise();
    // Wayland reads the token from the environment when the window asks to be activated, X11
    // desktops the startup id.
    const ScopedVariable activation(kActivationVariable, activationToken);
    const ScopedVariable startup(kStartupVariable, startupId);
    window->activateWindow();
}

void showSoundWarning(const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok);
    box.exec();
}
