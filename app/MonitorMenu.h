// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class MonitorMemo;
class QAction;
class QPoint;
class QWidget;

// The monitor's context menu. The text's entries (Copy, Select All, Clear, Save As...) act on
// the monitor; the program's (the log, the recording, the port) are handed to whoever keeps
// them, so the monitor itself stays a text box.
class MonitorMenu : public QObject
{
    Q_OBJECT

public:
    // Asks for the name of the file that "Save As..." writes; an empty name cancels.
    using SaveFileChooser = std::function<QString(QWidget *parent)>;

    // The log as its menu entries tell of it: the file the traffic goes to (empty: none) and
    // what it has lost (empty: nothing). Asked each time the menu opens.
    struct LogState
    {
        QString file;
        QString trouble;
    };

    // Opens whenever the monitor asks for its menu, and goes with the monitor.
    explicit MonitorMenu(MonitorMemo *monitor);

    // Puts a chooser in place of the save dialog (tests, or a caller with its own dialog).
    void setSaveFileChooser(SaveFileChooser chooser) { m_chooseSaveFile = std::move(chooser); }
    void setLogState(std::function<LogState()> state) { m_logState = std::move(state); }
    // How much a running recording holds, for its menu entry; negative while none runs.
    void setRecordedBytes(qint64 bytes);
    // Whether the line is down and tried again by itself, so that "Reconnect Now" is offered.
    // Asked each time the menu opens.
    void setLineRetried(std::function<bool()> retried) { m_lineRetried = std::move(retried); }

signals:
    // "Log to File..." was chosen; whoever keeps the log takes it from here.
    void logToFileRequested();
    // "Stop Logging" was chosen.
    void stopLoggingRequested();
    // "Record to Script..." or "Stop Recording" was chosen.
    void recordRequested();
    void stopRecordingRequested();
    // "Port..." was chosen; whoever owns the line asks which device it is.
    void portRequested();
    // "Reconnect Now" was chosen: one try of the line at once.
    void reconnectRequested();

private:
    void popup(const QPoint &globalPos);
    void saveAs();

    MonitorMemo *m_monitor;
    QAction *m_copyAction;
    QAction *m_selectAllAction;
    QAction *m_clearAction;
    QAction *m_saveAsAction;
    QAction *m_logToFileAction;
    QAction *m_portAction;
    QAction *m_reconnectAction;
    QAction *m_stopLoggingAction;
    QAction *m_recordAction;
    QAction *m_stopRecordingAction;
    SaveFileChooser m_chooseSaveFile;
    std::function<LogState()> m_logState;
    std::function<bool()> m_lineRetried;
};
