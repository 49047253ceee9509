// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "EndProgram.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class JustoneListener;
class JustonePeer;

// Keeps the program to one running instance per user. The first instance listens on a local
// socket in the user's runtime directory; a later start finds it there, asks it to come
// forward and ends with EndProgram from the constructor. When the runtime directory cannot be
// used the program runs unguarded rather than not at all, and one line on standard error says why.
// The guard knows no windows: it reports the request, and whoever owns the window raises it.
class TJustOne : public QObject
{
    Q_OBJECT

public:
    // A window asks a running instance to come forward and ends; a shell that sends commands
    // without a window takes the guard only when no instance runs, and never asks to raise.
    enum class Role { Window, Shell };

    // key: empty means the per-user default; tests pass a key of their own.
    explicit TJustOne(QObject *owner = nullptr, const QString &key = {}, Role role = Role::Window);
    ~TJustOne() override;

    // Where the instance for key listens; empty when there is no usable runtime directory.
    static QString socketPath(const QString &key = {});
    // The user's runtime directory, found the same however the program was started: an
    // absolute XDG_RUNTIME_DIR (a relative one would follow the current folder); else the
    // desktop session's own folder below root when it exists, is the user's and private
    // (a job of cron's gets no XDG_RUNTIME_DIR, yet the window listens there); else Qt's
    // stand-in folder. root is /run/user unless KAVEL_RUNTIME_ROOT, which only tests set,
    // names another.
    static QString runtimeDirectory();
    // Sets XDG_RUNTIME_DIR to what runtimeDirectory() finds when it is unset or relative, so Qt
    // and every later reader use the same folder and Qt has no missing variable to warn of.
    // Called once at start, before the application object.
    static void settleRuntimeDirectory();
    // False when this instance runs unguarded.
    bool isListening() const { return m_listener != nullptr; }
    // Why this instance runs unguarded, as the standard error line gives it; empty when guarded.
    QString unguardedReason() const { return m_unguardedReason; }
    // Shell role: another instance took the guard first, so the shell hands its request there.
    bool anotherInstanceRuns() const { return m_anotherInstance; }

signals:
    // A later start asked this instance to come forward. The tokens are that start's, empty where
    // it had none; the desktop grants the focus against them.
    void raiseRequested(const QByteArray &activationToken, const QByteArray &startupId);
    // A line other than a raise request, for the owner to make out and answer through the
    // peer. An owner that takes none leaves the peer hung up without an answer.
    void lineReceived(const QByteArray &line, JustonePeer *peer);

private:
    void claim(const QString &path, Role role);
    void runUnguarded(const QString &reason);

    JustoneListener *m_listener = nullptr;
    QString m_unguardedReason;
    bool m_anotherInstance = false;
};
