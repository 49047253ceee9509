// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "LineAddress.h"
#include "LinkChannel.h"
#include "RemotePort.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QTimer;

// A remote line that is not up, tried again in the background at growing waits until a try
// comes up: the window is told then, and the driver's next open takes that connection at once.
// A try that fails tells the window only when the reason is a new one. One timer waits between
// tries; nothing wakes while a try runs but the try's own descriptors.
class RemoteWatch : public QObject
{
    Q_OBJECT

public:
    // makeTry: a new connection to the line for each try. failedTries: the failures in a row so far, which set
    // the first wait; tryNow: the first try starts at once (a line being opened, not one that
    // failed).
    RemoteWatch(QObject *driver, const QString &deviceName, const QString &path, LinkMaker makeTry, int failedTries,
                const QString &problem, bool tryNow = false);
    ~RemoteWatch() override;

    QString path() const { return m_path; }
    void setWindow(QObject *window) { m_window = window; }
    int failedTries() const { return m_failedTries; }
    // The try that came up, for the driver to adopt; null while none has.
    std::unique_ptr<LinkChannel> takeConnection();
    // A try came up and the window was told, but it went before it was taken: the open that
    // the news brought gets this reason at once rather than a wait for a try of its own.
    bool wentAfterNews() const { return m_wentAfterNews; }
    RemotePort::Failure failure() const { return m_failure; }
    // Someone knows the line is back: one try at once, unless one is under way already, and
    // the waits after a failure from the shortest again.
    void tryNow();

signals:
    // A try failed for another reason than the one before.
    void reasonChanged(const RemotePort::Failure &failure);

private:
    void scheduleTry();
    void startTry();
    void tryCameUp();
    void tryWentDown();

    QString m_deviceName;
    QString m_path;
    LinkMaker m_makeTry;
    int m_failedTries;
    QString m_problem;
    RemotePort::Failure m_failure;
    QPointer<QObject> m_window;
    QTimer *m_wait;
    std::unique_ptr<LinkChannel> m_try;
    bool m_newsPosted = false;
    bool m_wentAfterNews = false;
};
