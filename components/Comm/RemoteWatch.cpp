// SPDX-License-Identifier: GPL-3.0-or-later
#include "RemoteWatch.h"

#include "CommDriver.h"
#include "Reconnect.h"

#include <QCoreApplication>
#include <QTimer>

// A watch that waits first counts at least one failure, so a count of 0 from the driver still
// gives a first wait of one failure; a watch that tries at once starts from none.
RemoteWatch::RemoteWatch(QObject *driver, const QString &deviceName, const QString &path, LinkMaker makeTry,
                         int failedTries, const QString &problem, bool tryNow)
    : QObject(driver)
    , m_deviceName(deviceName)
    , m_path(path)
    , m_makeTry(std::move(makeTry))
    , m_failedTries(tryNow ? 0 : std::max(failedTries, 1))
    , m_problem(problem)
    , m_wait(new QTimer(this))
{
    m_wait->setSingleShot(true);
    // A coarse timer may fire a little early; the wait is a promise of at least its length.
    m_wait->setTimerType(Qt::PreciseTimer);
    connect(m_wait, &QTimer::timeout, this, &RemoteWatch::startTry);
    if (tryNow)
        startTry();
    else
        scheduleTry();
}

RemoteWatch::~RemoteWatch() = default;

std::unique_ptr<LinkChannel> RemoteWatch::takeConnection()
{
    // A try still under way stays here and goes on; only one that is up changes hands.
    if (!m_try || !m_try->isUp())
        return nullptr;
    // The line belongs to the caller from here, and its going down later is no failed try of this
    // watch.
    m_try->disconnect(this);
    return std::move(m_try);
}

void RemoteWatch::tryNow()
{
    m_failedTries = 0;
    if (m_try)
        return;
    m_wait->stop();
    startTry();
}

void RemoteWatch::scheduleTry()
{
    m_wait->start(Reconnect::wait(m_failedTries));
}

void RemoteWatch::startTry()
{
    m_newsPosted = false;
    m_wentAfterNews = false;
    m_try = m_makeTry(parent());
    connect(m_try.get(), &LinkChannel::cameUp, this, &RemoteWatch::tryCameUp);
    // Queued, because tryWentDown gives the try up, which must not happen while the try is still
    // emitting its signal.
    connect(m_try.get(), &LinkChannel::wentDown, this, &RemoteWatch::tryWentDown, Qt::QueuedConnection);
    // Queued here too: the constructor may be what runs this, and the driver connects to
    // reasonChanged only after it.
    if (!m_try->start())
        QMetaObject::invokeMethod(this, &RemoteWatch::tryWentDown, Qt::QueuedConnection);
}

void RemoteWatch::tryCameUp()
{
    m_newsPosted = true;
    if (m_window)
        QCoreApplication::postEvent(m_window, new CommWatchEvent(m_deviceName, true, {}));
}

void RemoteWatch::tryWentDown()
{
    // A queued call can arrive after the try was taken or already given up.
    if (!m_try)
        return;
    m_failure = m_try->failure();
    // Its process ends in its own time, without a wait here.
    m_try.release()->dispose();
    m_wentAfterNews = m_newsPosted;
    ++m_failedTries;
    const QString problem = m_failure.problem();
    if (problem != m_problem) {
        m_problem = problem;
        emit reasonChanged(m_failure);
        if (m_window)
            QCoreApplication::postEvent(m_window, new CommWatchEvent(m_deviceName, false, problem, m_failure.result));
    }
    scheduleTry();
}
