// SPDX-License-Identifier: GPL-3.0-or-later
#include "MonitorMenu.h"

#include "Application.h"
#include "MonitorMemo.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>

// Builds a fixed set of actions once and puts them into a fresh QMenu whenever the monitor emits
// menuRequested. popup first brings enabled states and texts up to date, asking the functions
// handed in for the log and the line, so nothing has to be pushed here except the recording's
// size, which setRecordedBytes keeps. Copy, Select All and Clear go straight to the monitor and
// Save As is handled by saveAs, while the other choices leave as signals. The monitor is the
// QObject parent, so the actions, children of this object, end with it.
MonitorMenu::MonitorMenu(MonitorMemo *monitor)
    : QObject(monitor)
    , m_monitor(monitor)
    , m_copyAction(new QAction(tr("Copy"), this))
    , m_selectAllAction(new QAction(tr("Select All"), this))
    , m_clearAction(new QAction(tr("Clear"), this))
    , m_saveAsAction(new QAction(tr("Save As\u2026"), this))
    , m_logToFileAction(new QAction(tr("Log to File\u2026"), this))
    , m_portAction(new QAction(tr("Port\u2026"), this))
    , m_reconnectAction(new QAction(tr("Reconnect Now"), this))
    , m_stopLoggingAction(new QAction(tr("Stop Logging"), this))
    , m_recordAction(new QAction(tr("Record to Script\u2026"), this))
    , m_stopRecordingAction(new QAction(tr("Stop Recording"), this))
{
    // Object names stay the same in every language, so findChild can reach an action whose text is
    // translated or, like Stop Logging, changes.
    m_copyAction->setObjectName(QStringLiteral("copyAction"));
    m_selectAllAction->setObjectName(QStringLiteral("selectAllAction"));
    m_clearAction->setObjectName(QStringLiteral("clearAction"));
    m_saveAsAction->setObjectName(QStringLiteral("saveAsAction"));
    m_logToFileAction->setObjectName(QStringLiteral("logToFileAction"));
    m_portAction->setObjectName(QStringLiteral("portAction"));
    m_reconnectAction->setObjectName(QStringLiteral("reconnectAction"));
    m_stopLoggingAction->setObjectName(QStringLiteral("stopLoggingAction"));
    m_recordAction->setObjectName(QStringLiteral("recordAction"));
    m_stopRecordingAction->setObjectName(QStringLiteral("stopRecordingAction"));
    // The same state as a negative setRecordedBytes: no recording runs until one is reported.
    m_stopRecordingAction->setVisible(false);
    // Shown in the menu only; the keys themselves are the monitor's, with its other editing keys.
    m_copyAction->setShortcut(QKeySequence::Copy);
    m_selectAllAction->setShortcut(QKeySequence::SelectAll);
    // The default context would claim the keys for the whole window; WidgetShortcut limits them to
    // a focused widget that holds the action.
    for (QAction *action : {m_copyAction, m_selectAllAction})
        action->setShortcutContext(Qt::WidgetShortcut);

    connect(m_monitor, &MonitorMemo::menuRequested, this, &MonitorMenu::popup);
    connect(m_copyAction, &QAction::triggered, m_monitor, &MonitorMemo::copy);
    connect(m_selectAllAction, &QAction::triggered, m_monitor, &MonitorMemo::selectAll);
    connect(m_clearAction, &QAction::triggered, m_monitor, &MonitorMemo::clear);
    connect(m_saveAsAction, &QAction::triggered, this, &MonitorMenu::saveAs);
    // Signal to signal: the choice is passed on without a slot of this class, and nothing happens
    // unless someone is connected.
    connect(m_logToFileAction, &QAction::triggered, this, &MonitorMenu::logToFileRequested);
    connect(m_portAction, &QAction::triggered, this, &MonitorMenu::portRequested);
    connect(m_reconnectAction, &QAction::triggered, this, &MonitorMenu::reconnectRequested);
    connect(m_stopLoggingAction, &QAction::triggered, this, &MonitorMenu::stopLoggingRequested);
    connect(m_recordAction, &QAction::triggered, this, &MonitorMenu::recordRequested);
    connect(m_stopRecordingAction, &QAction::triggered, this, &MonitorMenu::stopRecordingRequested);
}

void MonitorMenu::setRecordedBytes(qint64 bytes)
{
    // Zero counts as a running recording and reads "Stop Recording (0 bytes)"; 1 takes the
    // singular text and -1 hides the entry. The text is left alone when hiding, since the next
    // visible state sets it anew.
    m_stopRecordingAction->setVisible(bytes >= 0);
    if (bytes >= 0)
        m_stopRecordingAction->setText(bytes == 1 ? tr("Stop Recording (1 byte)")
                                                  : tr("Stop Recording (%1 bytes)").arg(bytes));
}

void MonitorMenu::popup(const QPoint &globalPos)
{
    const qsizetype length = m_monitor->textLength();
    m_copyAction->setEnabled(m_monitor->hasSelectedText());
    m_selectAllAction->setEnabled(length > 0);
    m_clearAction->setEnabled(length > 0);
    // Where a station looks for its record: which file takes it, and whether it still does.
    const LogState log = m_logState ? m_logState() : LogState{};
    // An ampersand in a file name is no shortcut's mark.
    const auto plain = [](QString text) { return text.replace(u'&', QStringLiteral("&&")); };
    // Without a log-state function the default LogState has an empty file, so the entry is greyed
    // just as when no log runs.
    m_stopLoggingAction->setEnabled(!log.file.isEmpty());
    // For the file "a&b.log" the entry shows "a&b.log", because plain doubles the ampersand that
    // QMenu would otherwise take as a mnemonic. With trouble present, both texts go into one arg
    // call, so a "%2" inside the file name is not taken for a place to fill.
    if (log.file.isEmpty())
        m_stopLoggingAction->setText(tr("Stop Logging"));
    else if (log.trouble.isEmpty())
        m_stopLoggingAction->setText(tr("Stop Logging to %1").arg(plain(log.file)));
    else
        m_stopLoggingAction->setText(tr("Stop Logging to %1 (%2)").arg(plain(log.file), plain(log.trouble)));
    // The menu lives only for this call. addAction with an existing action does not take
    // ownership, so the actions survive it and serve the next popup.
    QMenu menu(m_monitor);
    menu.setObjectName(QStringLiteral("monitorMenu"));
    menu.addAction(m_copyAction);
    menu.addAction(m_selectAllAction);
    menu.addSeparator();
    menu.addAction(m_clearAction);
    menu.addSeparator();
    menu.addAction(m_saveAsAction);
    menu.addAction(m_logToFileAction);
    menu.addAction(m_stopLoggingAction);
    menu.addAction(m_recordAction);
    menu.addAction(m_stopRecordingAction);
    // Where the eye is when nothing comes back: the way to the unit's port.
    menu.addSeparator();
    menu.addAction(m_portAction);
    // Only while there is something to try: a line that is down and waits for its next try.
    if (m_lineRetried && m_lineRetried())
        menu.addAction(m_reconnectAction);
    // Blocks until the menu closes. The chosen action works through its triggered connection, so
    // the returned action is not needed.
    menu.exec(globalPos);
}

void MonitorMenu::saveAs()
{
    QString fileName;
    // A chooser that was set replaces the dialog altogether, including its suggested name and
    // filters.
    if (m_chooseSaveFile) {
        fileName = m_chooseSaveFile(m_monitor);
    } else {
        // The current directory is also moved by OpenDialog::Execute to the folder of the file
        // chosen there, so the suggestion follows the last opened file.
        const QString suggested = QDir::current().filePath(QStringLiteral("monitor.txt"));
        fileName = QFileDialog::getSaveFileName(m_monitor->window(), tr("Save As"), suggested,
                                                tr("Text files (*.txt);;All files (*)"), nullptr,
                                                QFileDialog::DontUseNativeDialog);
    }
    if (fileName.isEmpty())
        return;
    QString error;
    // Success is silent; on failure the text in error goes into the warning below.
    if (m_monitor->saveTo(fileName, &error))
        return;
    QMessageBox box(QMessageBox::Warning, ApplicationTitle.left(63),
                    tr("The monitor could not be saved to %1: %2.").arg(QDir::toNativeSeparators(fileName), error),
                    QMessageBox::Ok, m_monitor->window());
    box.exec();
}
