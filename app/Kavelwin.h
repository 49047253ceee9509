// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommandBuffer.h"
#include "LineOptions.h"

#include <QWidget>

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>

class CommDriver;
class SoundService;
class TComm;
class TSleeper;
class TJustOne;
class OpenDialog;
class TSoundFX;
class TrafficLog;
class LineSession;
class MonitorMenu;
class QTimer;
class Sender;
class ShellQueue;

namespace Ui {
class TForm1;
}

// What the command catalogue's helpers read from.
class QCheckBox;
class QLineEdit;
class QSpinBox;
class RadioGroup;
namespace Commands {
struct CheckedCommand;
}

// The one main window: every control of the panel, the non-visual components, and the
// sender that every command leaves through.
class TForm1 : public QWidget
{
    Q_OBJECT
    // The last command built, for a look from outside (tests); only the handlers write it.
    Q_PROPERTY(QByteArray CommandBuffer READ commandBufferBytes)

public:
    // What stands behind the platform layers. The defaults are the real ones; tests put
    // fakes or a key of their own here.
    struct Platform
    {
        std::function<std::unique_ptr<CommDriver>()> commDriver;
        std::function<std::unique_ptr<SoundService>()> soundService;
        QString instanceKey;
        // The device the command line chose for COM2; empty when it chose none.
        QString port;
        // How COM2 reaches a line beyond this machine.
        LineOptions line;
    };

    explicit TForm1(QWidget *parent = nullptr);
    explicit TForm1(Platform platform, QWidget *parent = nullptr);
    ~TForm1() override;

    // Asks which device is the unit's port and moves COM2 there at once.
    void choosePort();
    // Reopens COM2 on device with the same line settings once the command under way has gone
    // out whole (an upload under way stops first), and remembers the choice for the next
    // start; a choice that cannot be kept is said in a message box and on standard error.
    void usePort(const QString &device);

    // Asks for a file and logs the line's traffic there from now on and at the next starts; a
    // file that cannot be written is said in a message box, and the log stays where it was.
    void chooseLogFile();
    // Ends the log, and the next start has none.
    void stopLogging();
    // Appends every command sent and every byte received to path, for this session only;
    // false, with logProblem() saying why, when the file cannot be written.
    bool startLog(const QString &path);
    QString logProblem() const;
    // Opens the log anew at its path, as a rotation tool asks (SIGUSR1).
    void reopenLog();
    // Logs to the file last chosen with chooseLogFile(), if any; one that cannot be written is
    // said on standard error, and the program goes on without a log.
    void resumeLog();

    // Asks for a script file (in the current folder, where S1 to S6 look) and records there
    // every byte that goes to the line; one that cannot be written is said in a message box.
    void chooseRecordFile();
    // Records into path, replacing what it held; false, with recordProblem() saying why.
    bool startRecording(const QString &path);
    QString recordProblem() const;
    void stopRecording();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // What the log has lost since it last took a record, for the monitor's menu; empty while
    // it takes them all.
    QString logTrouble() const;
    // Sends CommandBuffer, one byte at a time with a pause after each byte. Returns false when
    // a byte of it could not reach the line.
    bool Poslji1(QObject *Sender);

    // Runs an event handler the way the platform would: an error it raises is shown in the
    // error box and the program goes on.
    void runHandler(std::function<void()> handler);
    void runNow(const std::function<void()> &handler);

    Ui::TForm1 *ui = nullptr;
    TComm *Comm1 = nullptr;
    TSleeper *Sleeper1 = nullptr;
    TJustOne *JustOne1 = nullptr;
    OpenDialog *OpenDialog1 = nullptr;
    QTimer *Timer1 = nullptr;
    TSoundFX *SoundFX1 = nullptr;

    // True while received bytes go to the monitor; the line session holds the one flag.
    bool ReceiveBusy() const;
    ::CommandBuffer CommandBuffer;
    QByteArray commandBufferBytes() const { return CommandBuffer.bytes(); }

    // The catalogue's helpers: each builds its command from a control, stores it in
    // CommandBuffer and sends it, as a handler does.
    void send(QObject *Sender, const ::CommandBuffer &command);
    void send(QObject *Sender, QByteArrayView literal);
    void sendToggle(QObject *Sender, const QCheckBox *box, QByteArrayView stem);
    void sendChoice(QObject *Sender, const RadioGroup *group, QByteArrayView first, QByteArrayView second);
    void sendTextLine(QObject *Sender, QByteArrayView prefix, const QLineEdit *edit);
    void sendColour(QObject *Sender, QByteArrayView prefix, const QSpinBox *spin);
    void sendChecked(QObject *Sender, const Commands::CheckedCommand &result,
                     std::initializer_list<QLineEdit *> edits);

    using Handler = void (TForm1::*)(QObject *Sender);
    template<typename Control, typename Signal>
    void bind(Control *control, Signal signal, Handler handler)
    {
        connect(control, signal, this, [this, control, handler] {
            runHandler([this, control, handler] { (this->*handler)(control); });
        });
    }

    void createComponents(Platform &platform);
    void connectHandlers();
    void connectCatalogue();
    void connectUpload();
    void requestExit();
    void showErrorBox(const QString &message);
    void showMessage(const QString &text);
    void showLineState();

    // Shared by the eight upload buttons: "Send" and "Open" pass no name and the dialog asks
    // for one; S1 to S6 pass their fixed file names.
    void uploadScript(const QString &fixedName);
    // An upload stopped because COM2 moved to device: said on standard error and in a box.
    void uploadStopped(const QString &fileName, qint64 sent, qint64 size, const QString &reason);

    // Application shell
    void Button20Click(QObject *Sender);
    void Label10Click(QObject *Sender);
    void Label11Click(QObject *Sender);
    void CheckBox14Click(QObject *Sender);

    // Command catalogue
    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void Button4Click(QObject *Sender);
    void Button5Click(QObject *Sender);
    void Button6Click(QObject *Sender);
    void Button7Click(QObject *Sender);
    void Button44Click(QObject *Sender);
    void Button49Click(QObject *Sender);
    void Button8Click(QObject *Sender);
    void Button14Click(QObject *Sender);
    void Button15Click(QObject *Sender);
    void Button16Click(QObject *Sender);
    void Button17Click(QObject *Sender);
    void Button18Click(QObject *Sender);
    void Button22Click(QObject *Sender);
    void Button23Click(QObject *Sender);
    void Button24Click(QObject *Sender);
    void Button54Click(QObject *Sender);
    void Button55Click(QObject *Sender);
    void Button73Click(QObject *Sender);
    void Button13Click(QObject *Sender);
    void Button12Click(QObject *Sender);
    void CheckBox13Click(QObject *Sender);
    void RadioGroup8Click(QObject *Sender);
    void RadioGroup9Click(QObject *Sender);
    void RadioGroup10Click(QObject *Sender);
    void RadioGroup11Click(QObject *Sender);
    void Button9Click(QObject *Sender);
    void Button10Click(QObject *Sender);
    void Button11Click(QObject *Sender);
    void Button19Click(QObject *Sender);
    void Button30Click(QObject *Sender);
    void Button29Click(QObject *Sender);
    void Button31Click(QObject *Sender);
    void Button32Click(QObject *Sender);
    void Button33Click(QObject *Sender);
    void CheckBox5Click(QObject *Sender);
    void CheckBox6Click(QObject *Sender);
    void Button52Click(QObject *Sender);
    void Button51Click(QObject *Sender);
    void Button53Click(QObject *Sender);
    void CheckBox1Click(QObject *Sender);
    void CheckBox2Click(QObject *Sender);
    void CheckBox15Click(QObject *Sender);
    void CheckBox8Click(QObject *Sender);
    void RadioGroup1Click(QObject *Sender);
    void RadioGroup3Click(QObject *Sender);
    void CheckBox17Click(QObject *Sender);
    void CheckBox18Click(QObject *Sender);
    void CheckBox9Click(QObject *Sender);
    void CheckBox10Click(QObject *Sender);
    void CheckBox11Click(QObject *Sender);
    void CheckBox12Click(QObject *Sender);
    void Button26Click(QObject *Sender);
    void Button27Click(QObject *Sender);
    void Button28Click(QObject *Sender);
    void CheckBox4Click(QObject *Sender);
    void CheckBox3Click(QObject *Sender);
    void CheckBox7Click(QObject *Sender);
    void Button47Click(QObject *Sender);
    void Button45Click(QObject *Sender);
    void Button46Click(QObject *Sender);
    void Button48Click(QObject *Sender);
    void Button43Click(QObject *Sender);
    void Button40Click(QObject *Sender);
    void Button41Click(QObject *Sender);
    void Button37Click(QObject *Sender);
    void Button61Click(QObject *Sender);
    void Button62Click(QObject *Sender);
    void Button39Click(QObject *Sender);
    void Button38Click(QObject *Sender);
    void Button50Click(QObject *Sender);
    void Button57Click(QObject *Sender);
    void Button58Click(QObject *Sender);
    void Button59Click(QObject *Sender);
    void Button34Click(QObject *Sender);
    void Button35Click(QObject *Sender);
    void Button36Click(QObject *Sender);
    void Button25Click(QObject *Sender);
    void Button56Click(QObject *Sender);
    void Button60Click(QObject *Sender);
    void Label30Click(QObject *Sender);
    // Bound to no control; kept for the menu they once served.
    void About1Click(QObject *Sender);
    void RefreshCTRLreg1Click(QObject *Sender);
    void N0bitmsg2Click(QObject *Sender);

    // Script upload
    void Button21Click(QObject *Sender);
    void Button63Click(QObject *Sender);
    void Button66Click(QObject *Sender);
    void Button67Click(QObject *Sender);
    void Button68Click(QObject *Sender);
    void Button69Click(QObject *Sender);
    void Button70Click(QObject *Sender);
    void Button71Click(QObject *Sender);
    void Timer1Timer(QObject *Sender);

    LineSession *m_line = nullptr;
    ShellQueue *m_shells = nullptr;
    ::Sender *m_sender = nullptr;
    // Handlers running, each nested in the waits of the one before. Past a depth, a handler
    // waits its turn instead of nesting deeper, so however fast clicks come, the stack and the
    // open scripts stay bounded and every click still runs, in order.
    int m_handlerDepth = 0;
    std::deque<std::function<void()>> m_deferred;
    bool m_exitRequested = false;
    TrafficLog *m_trafficLog = nullptr;
    MonitorMenu *m_monitorMenu = nullptr;
    QString m_lineNotice;
};
