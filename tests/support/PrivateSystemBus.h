// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// A system bus of the test's own, with the real RealtimeKit and polkit on it where asked:
// programs reach it through DBUS_SYSTEM_BUS_ADDRESS. Polkit's rule is laid over its rules
// folder in a mount namespace of polkit's own, so the machine's rules stay untouched. Every
// process started here ends with this object, by its process number.
class PrivateSystemBus
{
public:
    // NoBus: an address where nobody listens, as on a machine without a system bus.
    enum class Services { NoBus, BusOnly, RealtimeKit };

    explicit PrivateSystemBus(Services services);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    // Empty once everything asked for runs; else why it could not, for a skip.
    QString unavailable() const { return m_unavailable; }
    QString address() const { return m_address; }
    // What RealtimeKit said on its standard error, for a failure's message.
    QString realtimeKitLog() const;

    // Why these services cannot run here, checked before starting anything.
    static QString whyNot(Services services);

private:
    QProcess *start(const QString &program, const QStringList &arguments);
    bool waitForName(const QString &name);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_address;
    QString m_unavailable;
    QList<QProcess *> m_started;
    QProcess *m_realtimeKit = nullptr;
};
