// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kavelwin.h"
#include "ui_Kavelwin.h"

#include "Accessibility.h"
#include "Application.h"
#include "ButtonKeys.h"
#include "ClickableLabel.h"
#include "MainWindowSetup.h"
#include "MonitorMemo.h"
#include "MonitorMenu.h"
#include "OpenDialog.h"
#include "PortChooser.h"
#include "PortNotice.h"
#include "ShellPeers.h"
#include "WindowRequests.h"

#include "Comm.h"
#include "CommDriver.h"
#include "Justone.h"
#include "LineSession.h"
#include "LogChoice.h"
#include "Report.h"
#include "ScriptRecorder.h"
#include "Sender.h"
#include "ShellQueue.h"
#include "Sleeper.h"
#include "TrafficLog.h"
#include "Transmission.h"
#include "SoundFX.h"
#include "SoundService.h"

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <stdexcept>

namespace {
// Deep enough for every nesting a person can make on purpose (a click during an upload during
// another), shallow enough that the stack and the open scripts of the waits stay small.
constexpr int kMaxHandlerDepth = 32;

// The title's notice stands after the caption and a run of blanks that push it right.
const QString kTitleCaption = QStringLiteral(" KAVELwin   v2.00") + QString(74, u' ');
} // namespace

TForm1::TForm1(QWidget *parent)
    : TForm1(Platform{}, parent)
{
}

TForm1::TForm1(Platform platform, QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::TForm1)
{
    ui->setupUi(this);
    nameControlsForScreenReaders(this);
    prepareMainWindow(this);
    pressButtonsOnEnter(this);
    // The first tab stop has the focus when the window opens, so the first Space is P1's.
    ui->Button1->setFocus(Qt::OtherFocusReason);
    // The program is listed among the running programs under the application title, while
    // the title bar keeps the form's caption.
    setWindowIconText(ApplicationTitle);
    try {
        createComponents(platform);
    } catch (...) {
        // A second instance ends here; the controls go with the widget, the rest with us.
        delete ui;
        ui = nullptr;
        throw;
    }
    connectHandlers();
}

TForm1::~TForm1()
{
    // Components go before the controls they might still touch.
    delete SoundFX1;
    delete Timer1;
    delete OpenDialog1;
    // The shells first, so those still waiting hear why nothing more comes before the guard's
    // connections close; then the line they stand on.
    delete m_shells;
    delete m_line;
    delete JustOne1;
    delete ui;
}

void TForm1::createComponents(Platform &platform)
{
    m_line = new LineSession(platform.port, platform.commDriver ? platform.commDriver() : nullptr, platform.line, this);
    Comm1 = m_line->comm();
    // What the unit says reaches the monitor as a handler of the window, as a click does.
    m_line->setHandlerRunner([this](const std::function<void()> &handler) { runHandler(handler); });
    m_line->setSink([this](QByteArrayView bytes) { ui->Memo1->typeChars(bytes); });
    m_trafficLog = m_line->log();
    Sleeper1 = m_line->sleeper();
    Sleeper1->setInterval(1000);
    m_sender = m_line->sender();

    // Ends a second instance right here, before the port opens or a window shows.
    JustOne1 = new TJustOne(this, platform.instanceKey);
    // A shell's commands go out like a click's, between two bytes of whatever is going out;
    // the window is not raised for them.
    m_shells = new ShellQueue(*m_line, this);
    m_shells->setRunner([this](const std::function<void()> &job) {
        // Once QUIT was asked for, what is under way ends and nothing new starts; whoever still
        // waits is told so as the window goes.
        if (!m_exitRequested)
            runHandler(job);
    });
    serveShells(*JustOne1, *m_shells);
    connect(JustOne1, &TJustOne::raiseRequested, this,
            [this](const QByteArray &token, const QByteArray &startupId) { raiseWindow(this, token, startupId); });

    OpenDialog1 = new OpenDialog(this);
    OpenDialog1->setFilter(QStringLiteral("*.IMG|*.IMG"));
    OpenDialog1->setInitialDir(OpenDialog::defaultInitialDir());

    Timer1 = new QTimer(this);
    Timer1->setInterval(4000);
    // A coarse timer may end the four seconds up to 5 % early.
    Timer1->setTimerType(Qt::PreciseTimer);

    SoundFX1 = platform.soundService ? new TSoundFX(this, platform.soundService()) : new TSoundFX(this);
    SoundFX1->setSound(TSoundFX::TFXSound::SystemDefault);
    SoundFX1->setWarningBox(showSoundWarning);

    // Components are found by name, as the controls are.
    Comm1->setObjectName(QStringLiteral("Comm1"));
    Sleeper1->setObjectName(QStringLiteral("Sleeper1"));
    JustOne1->setObjectName(QStringLiteral("JustOne1"));
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    Timer1->setObjectName(QStringLiteral("Timer1"));
    SoundFX1->setObjectName(QStringLiteral("SoundFX1"));

    // Every component is configured and bound; only now does the port open.
    Comm1->Loaded();
}

void TForm1::connectHandlers()
{
    bind(ui->Button20, &QPushButton::clicked, &TForm1::Button20Click);
    bind(ui->Label10, &ClickableLabel::clicked, &TForm1::Label10Click);
    bind(ui->Label11, &ClickableLabel::clicked, &TForm1::Label11Click);
    bind(ui->CheckBox14, &QCheckBox::clicked, &TForm1::CheckBox14Click);
    connectCatalogue();
    connectUpload();
    connect(Timer1, &QTimer::timeout, this, [this] { runHandler([this] { Timer1Timer(Timer1); }); });
    onLeftClick(ui->Panel2, [this] { runHandler([this] { choosePort(); }); });
    m_monitorMenu = new MonitorMenu(ui->Memo1);
    connect(m_monitorMenu, &MonitorMenu::logToFileRequested, this, [this] { runHandler([this] { chooseLogFile(); }); });
    connect(m_monitorMenu, &MonitorMenu::stopLoggingRequested, this, [this] { runHandler([this] { stopLogging(); }); });
    m_monitorMenu->setLogState([this] { return MonitorMenu::LogState{m_trafficLog->isOpen() ? m_trafficLog->path() : QString(), logTrouble()}; });
    connect(m_trafficLog, &TrafficLog::troubleChanged, this, &TForm1::showLineState);
    connect(m_monitorMenu, &MonitorMenu::portRequested, this, [this] { runHandler([this] { choosePort(); }); });
    m_monitorMenu->setLineRetried([this] { return Comm1->canReconnectNow(); });
    connect(m_monitorMenu, &MonitorMenu::reconnectRequested, this, [this] { Comm1->reconnectNow(); });
    connect(m_monitorMenu, &MonitorMenu::recordRequested, this, [this] { runHandler([this] { chooseRecordFile(); }); });
    connect(m_monitorMenu, &MonitorMenu::stopRecordingRequested, this, [this] { stopRecording(); });
    connect(m_line->recorder(), &ScriptRecorder::changed, this, &TForm1::showLineState);
    // Said where the user looks, without holding up the line meanwhile.
    connect(m_line->recorder(), &ScriptRecorder::warned, this, [this](const QString &text) {
        auto *box = new QMessageBox(QMessageBox::Warning, ProgramFileName(), text.left(1).toUpper() + text.mid(1) + u'.',
                                    QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("recordingWarning"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    connect(Comm1, &TComm::lineStateChanged, this, &TForm1::showLineState);
    connect(m_line->sender(), &Sender::grantDecided, this, &TForm1::showLineState);
    showLineState();
}

void TForm1::showLineState()
{
    const QString device = Comm1->lineDevice();
    const QString notice = lineNotice(Comm1->lineState(), device, Comm1->lineProblem());
    const ScriptRecorder *recorder = m_line->recorder();
    // A recording that ended on its own stays in the title, so a technician back at the panel
    // sees that the setup is no longer being kept.
    QString recording;
    if (recorder->isRecording())
        recording = QStringLiteral(", recording to %1").arg(recorder->path());
    else if (!recorder->ending().isEmpty())
        recording = QStringLiteral(", recording to %1 %2").arg(recorder->path(), recorder->ending());
    setWindowTitle(kTitleCaption + notice + recording);
    m_monitorMenu->setRecordedBytes(recorder->isRecording() ? recorder->bytes() : -1);
    QString hint = lineHint(Comm1->lineState(), device, Comm1->lineProblem(), lineSettings(*Comm1), m_line->com2Source());
    // Whether a busy machine can make a byte late, where a technician looks for the line.
    if (const Sender *sender = m_line->sender(); sender->grant() != Sender::Grant::Unasked)
        hint += QStringLiteral("\nPacing: ") + sender->grantText();
    // The station's record is told of where the line is: whether it is kept, and whether whole.
    if (m_trafficLog->isOpen()) {
        hint += m_trafficLog->lostRecords() > 0
                    ? QStringLiteral("\nThe log %1 loses records: %2").arg(m_trafficLog->path(), m_trafficLog->trouble())
                    : QStringLiteral("\nLogged to %1").arg(m_trafficLog->path());
    }
    ui->Panel2->setToolTip(hint);
    if (notice != m_lineNotice)
        m_trafficLog->note(QStringLiteral("COM2 ") + notice);
    m_lineNotice = notice;
}

void TForm1::choosePort()
{
    PortChooser chooser(Comm1->lineDevice(), availablePorts(), this);
    if (chooser.exec() != QDialog::Accepted)
        return;
    usePort(chooser.chosenDevice());
}

void TForm1::usePort(const QString &device)
{
    const QString path = fullDevicePath(device);
    if (path.isEmpty())
        return;
    const QString notKept = m_line->useChosenDevice(path);
    // The same device, chosen now, tells another story even where its state stays.
    showLineState();
    if (!notKept.isEmpty()) {
        QMessageBox box(QMessageBox::Warning, ProgramFileName(), notKept + u'.', QMessageBox::Ok, this);
        box.exec();
    }
}

void TForm1::uploadStopped(const QString &fileName, qint64 sent, qint64 size, const QString &reason)
{
    const QString text =
        QStringLiteral("The upload of %1 stopped after %2 of %3 bytes: %4").arg(fileName).arg(sent).arg(size).arg(reason);
    Report::say(text);
    showMessage(text + u'.');
}

bool TForm1::startLog(const QString &path)
{
    const bool opened = m_trafficLog->open(path);
    if (opened)
        m_trafficLog->note(QStringLiteral("COM2 ") + m_lineNotice);
    showLineState();
    return opened;
}

void TForm1::reopenLog()
{
    m_trafficLog->reopen();
}

QString TForm1::logTrouble() const
{
    const qint64 lost = m_trafficLog->lostRecords();
    if (lost == 0)
        return {};
    return QStringLiteral("%1 %2 lost: %3")
        .arg(lost)
        .arg(lost == 1 ? QStringLiteral("record") : QStringLiteral("records"), m_trafficLog->trouble());
}

void TForm1::resumeLog()
{
    const QString path = rememberedLogFile();
    if (!path.isEmpty() && !startLog(path))
        Report::say(Report::withoutLog(QStringLiteral("%1 (chosen with Log to File\u2026)").arg(path), logProblem()));
}

void TForm1::stopLogging()
{
    m_trafficLog->close();
    showLineState();
    if (!rememberLogFile({}))
        showMessage(QStringLiteral("Logging stopped, but only for now: %1 cannot be written, and the next start "
                                   "logs again.")
                        .arg(logChoiceStore()));
}

QString TForm1::logProblem() const
{
    return m_trafficLog->errorString();
}

void TForm1::chooseLogFile()
{
    // Appended to, so choosing a file that exists overwrites nothing.
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Log to File"), m_trafficLog->path(),
        QStringLiteral("Log files (*.log *.txt);;All files (*)"), nullptr,
        QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty())
        return;
    const QString before = m_trafficLog->isOpen() ? m_trafficLog->path() : QString();
    if (!startLog(path)) {
        QString text = QStringLiteral("Cannot write the log file %1: %2.").arg(path, logProblem());
        // The log that ran before goes on rather than end unnoticed.
        if (!before.isEmpty() && startLog(before))
            text += QStringLiteral(" The log stays %1.").arg(before);
        QMessageBox box(QMessageBox::Warning, ProgramFileName(), text, QMessageBox::Ok, this);
        box.exec();
        return;
    }
    if (!rememberLogFile(path))
        showMessage(QStringLiteral("The log goes to %1 now, but only until the program ends: %2 cannot be written.")
                        .arg(path, logChoiceStore()));
}

void TForm1::chooseRecordFile()
{
    // Offered is the first of the names S1 to S6 send that is free in the current folder.
    QString suggested = QStringLiteral("KAVEL1.IMG");
    for (int i = 1; i <= 6; ++i) {
        const QString name = QStringLiteral("KAVEL%1.IMG").arg(i);
        if (!QFileInfo::exists(name)) {
            suggested = name;
            break;
        }
    }
    // The usual question comes before a file that exists is replaced.
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Record to Script"), QDir::current().filePath(suggested),
        QStringLiteral("*.IMG;;All files (*)"), nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return;
    if (!startRecording(path)) {
        QMessageBox box(QMessageBox::Warning, ProgramFileName(),
                        QStringLiteral("Cannot record to %1: %2.").arg(path, recordProblem()), QMessageBox::Ok,
                        this);
        box.exec();
    }
}

bool TForm1::startRecording(const QString &path)
{
    return m_line->recorder()->start(path);
}

QString TForm1::recordProblem() const
{
    return m_line->recorder()->errorString();
}

void TForm1::stopRecording()
{
    m_line->recorder()->stop();
}

void TForm1::runHandler(std::function<void()> handler)
{
    if (m_handlerDepth >= kMaxHandlerDepth) {
        m_deferred.push_back(std::move(handler));
        return;
    }
    runNow(handler);
    // Room again: what waited runs now, in the order it came, before any newer event.
    while (m_handlerDepth < kMaxHandlerDepth && !m_deferred.empty() && !m_exitRequested) {
        const std::function<void()> next = std::move(m_deferred.front());
        m_deferred.pop_front();
        runNow(next);
    }
    // With an exit pending the outer loop could otherwise sleep on until the next event.
    if (m_exitRequested) {
        m_deferred.clear();
        if (auto *dispatcher = QAbstractEventDispatcher::instance())
            dispatcher->wakeUp();
    }
}

void TForm1::runNow(const std::function<void()> &handler)
{
    ++m_handlerDepth;
    try {
        handler();
    } catch (const std::exception &error) {
        showErrorBox(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        showErrorBox(QStringLiteral("Unexpected error"));
    }
    --m_handlerDepth;
}

void TForm1::showErrorBox(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, ApplicationTitle.left(63), message + u'.', QMessageBox::Ok, this);
    box.exec();
}

void TForm1::showMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, ProgramFileName(), text, QMessageBox::Ok, this);
    box.exec();
}

void TForm1::requestExit()
{
    m_exitRequested = true;
    // exit(), not quit(): the running handler, and with it a send or an upload, goes on to
    // its end, and then exec() returns 0.
    QCoreApplication::exit(0);
}

void TForm1::closeEvent(QCloseEvent *event)
{
    event->ignore();
    requestExit();
}

void TForm1::Button20Click(QObject *)
{
    requestExit();
}

bool TForm1::Poslji1(QObject *)
{
    // A click's command is a job like any other: the line's records and a move of COM2 treat
    // it alike. It is read from CommandBuffer once any receive pause is over.
    Transmission job(*m_sender, {SendItem{SendItem::Kind::Command, CommandBuffer.bytes(), {}}});
    job.setCommandBuffer(&CommandBuffer);
    const Transmission::Outcome outcome = m_line->transmit(job);
    if (outcome.end == Transmission::End::Failed)
        throw std::runtime_error(outcome.why.toStdString());
    return outcome.end == Transmission::End::Complete;
}

bool TForm1::ReceiveBusy() const
{
    return m_line->receiveBusy();
}

void TForm1::Label10Click(QObject *)
{
    ui->TabbedNotebook1->setCurrentIndex(7);
    SoundFX1->Play();
}

void TForm1::Label11Click(QObject *Sender)
{
    Label10Click(Sender);
}

void TForm1::CheckBox14Click(QObject *)
{
    ui->GroupBox1->setVisible(ui->CheckBox14->isChecked());
}
