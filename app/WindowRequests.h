// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the non-visual components ask of whoever owns a window; they know no windows themselves.

#include <QByteArray>
#include <QString>

class QWidget;

// A later start asked for the window: a minimised one is restored as it was before (a maximised
// window comes back maximised), any other one is raised, and then it asks for the focus with the
// later start's token, which the desktop grants against. A window not shown yet is left for its
// own show.
void raiseWindow(QWidget *window, const QByteArray &activationToken, const QByteArray &startupId);

// The sound player's warning for a sound name that is no sound: a modal box with the warning
// icon and one OK button, owned by no window; returns when the user has closed it.
void showSoundWarning(const QString &caption, const QString &text);
