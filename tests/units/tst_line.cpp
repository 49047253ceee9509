// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kavelwin.h"
#include "DeviceServer.h"
#include "Modal.h"
#include "PortNotice.h"
#include "PortChooser.h"
#include "PtyPair.h"
#include "StderrCapture.h"

#include "Comm.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QAction>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTest>
#include <QTimer>

#include <memory>
#include <utility>

#include <cstdio>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The line as a technician meets it: which device COM2 is, what the window says about it,
// a device that goes away and comes back, and the traffic log.
class TestLine : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase once, and init and cleanup around each test function, once more
    // for each data row. So the configuration folder lasts for the whole run, while the settings
    // and the scratch folder start afresh for every row.
    void initTestCase();
    void init();
    void cleanup();

    // A slot whose name ends in _data runs first and fills a table; the slot of the same name
    // without the ending then runs once per row and takes its values with QFETCH. The two names
    // have to stay in step, and so do the column names and types.
    void com2IsTheFirstDeviceGiven_data();
    void com2IsTheFirstDeviceGiven();
    void theHintSaysTheWayOutWhereNoPortWasChosen_data();
    void theHintSaysTheWayOutWhereNoPortWasChosen();
    void theTitleNamesALineAtASiteByItsSiteAndWhyNot_data();
    void theTitleNamesALineAtASiteByItsSiteAndWhyNot();
    void aFirstStartShowsNoBoxAndTheHintSaysTheWayOut();
    void theMonitorsPortEntryOpensTheChooser();
    void thePortOptionChoosesTheDevice();
    void theChooserOffersEachPortByItsStableName();
    void theChooserTakesWhatIsTypedOnReturn_data();
    void theChooserTakesWhatIsTypedOnReturn();
    void theChooserTakesAPortAtASiteAndRefusesAMalformedOne_data();
    void theChooserTakesAPortAtASiteAndRefusesAMalformedOne();
    void aPortAtASiteIsChosenAndRememberedLikeAnyOther();
    void theChooserMovesTheLineToAnotherDevice();
    void theChoiceIsUsedAtTheNextStart();
    void aChoiceThatCannotBeKeptIsSaidAndStillUsed_data();
    void aChoiceThatCannotBeKeptIsSaidAndStillUsed();
    void aDeviceThatComesBackIsOpenedAgain();
    void aDeviceServerThatComesBackIsConnectedAgain();
    void logsEachCommandAndReplyAsItHappens();
    void anUnwritableLogIsSaidOnceAndTheProgramGoesOn();
    void theLogChoiceHoldsUntilStopLogging();
    void aLogChoiceThatCannotBeKeptIsSaid();
    void theMenuAndTheHintSayWhatTheLogLoses();
    void aRecordingShowsInTheTitleAndTheMenu();

private:
    // The monitor menu's Stop Logging entry as the menu shows it: its text, and whether it is on.
    static std::pair<QString, bool> stopLoggingEntry(TForm1 &form);
    // Answers the next file dialog with path, as typed; with seen, presses OK on the message box
    // that follows.
    static void answerTheLogDialog(const QString &path, QList<SeenBox> *seen = nullptr);
    static void chooseFromTheMenu(TForm1 &form, const char *action);
    static QStringList logRecords(const QString &path);
    // The caller owns the form. Letting go of it ends that session, so a second call within one
    // test stands for the next start of the program, with whatever the first one left in the
    // settings.
    std::unique_ptr<TForm1> makeForm(const QString &port = {});
    static QString notice(const TForm1 &form);
    static void clickButton(TForm1 &form, const char *name);
    // Answers the next port chooser with path, as typed; offered gets the device it showed.
    static void answerThePortChooser(const QString &path, QString *offered);
    void choosePortInTheDialog(TForm1 &form, const QString &path);

    // Outlives the individual tests because XDG_CONFIG_HOME points into it from initTestCase on;
    // tests that block or lock the settings folder inside it have to put it back.
    std::unique_ptr<QTemporaryDir> m_config;
    // Scratch space for links, logs and recordings. It goes away in cleanup, after the test's own
    // forms and files are destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLine::initTestCase()
{
    // Before anything reads a setting: this test's configuration folder, never the user's.
    m_config = std::make_unique<QTemporaryDir>();
    // A failed check here returns before the environment is changed, and Qt Test then runs none of
    // the tests, so no test falls back on the user's settings.
    QVERIFY(m_config->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
}

void TestLine::init()
{
    // Replacing the pointer deletes a folder still held from before, contents included, since
    // QTemporaryDir removes its folder when it is destroyed.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Tests set this variable and mostly leave it set. It outranks the remembered device, so a
    // leftover would decide the port of a later test that means to start with none.
    qunsetenv("KAVEL_COM2");
    // The temporary object writes its change out when it is destroyed at the end of the statement,
    // so the form made afterwards finds the settings empty. Organisation and program name together
    // give kavelwin/kavelwin.conf below the configuration folder.
    QSettings(QStringLiteral("kavelwin"), QStringLiteral("kavelwin")).clear();
}

void TestLine::cleanup()
{
    // Also reached when a test fails, skips or returns early, so a remembered port or log does not
    // outlive it. It needs the settings folder writable again, which the scope guards of the tests
    // that block it see to.
    QSettings(QStringLiteral("kavelwin"), QStringLiteral("kavelwin")).clear();
    m_dir.reset();
}

std::unique_ptr<TForm1> TestLine::makeForm(const QString &port)
{
    TForm1::Platform platform;
    // The process id keeps the key apart from that of another run of these tests going on at the
    // same time: process 4242 uses tst_line-4242. Forms made one after another in one run share
    // the key.
    platform.instanceKey = QStringLiteral("tst_line-%1").arg(QCoreApplication::applicationPid());
    // Stands for the --port option. Left empty, it leaves the choice to KAVEL_COM2, then to the
    // remembered device, then to the built-in default.
    platform.port = port;
    auto form = std::make_unique<TForm1>(std::move(platform));
    form->show();
    return form;
}

QString TestLine::notice(const TForm1 &form)
{
    // The window title is a fixed caption followed by the notice. The caption is 17 characters and
    // 74 spaces, so the notice begins at index 91. The padding is part of the comparison: one
    // space more or less counts as a lost caption.
    const QString caption = QStringLiteral(" KAVELwin   v2.00") + QString(74, u' ');
    const QString title = form.windowTitle();
    // A title without the caption comes back whole inside a marker, so a comparison with the
    // expected notice fails and prints what the title really was.
    return title.startsWith(caption) ? title.mid(caption.size()) : QStringLiteral("<caption lost: %1>").arg(title);
}

void TestLine::clickButton(TForm1 &form, const char *name)
{
    auto *button = form.findChild<QPushButton *>(name);
    // QVERIFY2 returns from this helper alone. The failure is recorded, but the calling test goes
    // on and may report further failures that follow from it.
    QVERIFY2(button, name);
    QTest::mouseClick(button, Qt::LeftButton);
}

void TestLine::answerThePortChooser(const QString &path, QString *offered)
{
    // Has to be set up before the click that opens the chooser, because the callers go on only
    // once the dialog is done, so the answer must come from within. The path is copied into the
    // callback, but offered is a plain pointer: the caller's string has to live until the dialog
    // has closed.
    whenModalShows([path, offered](QWidget *modal) {
        auto *chooser = qobject_cast<PortChooser *>(modal);
        // Some other dialog is closed rather than left waiting, so the test does not hang. Then
        // offered stays null, which the caller can tell from an answered chooser.
        if (!chooser) {
            modal->close();
            return;
        }
        // The field is read before it is overwritten, since its first text is the device the
        // chooser proposes and the callers compare it with the line in use.
        auto *edit = chooser->findChild<QLineEdit *>("portPath");
        *offered = edit->text();
        edit->setText(path);
        // Clicking the button, rather than accepting the dialog directly, keeps the chooser's own
        // check in play: click() does nothing on a disabled button, so a path the chooser refuses
        // is not taken.
        chooser->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    });
}

// Returns when the chooser has closed and the form has acted on the choice, so callers can look at
// the title, the settings and the line straight away.
void TestLine::choosePortInTheDialog(TForm1 &form, const QString &path)
{
    // The panel sits on the Service page, where a user would click it.
    form.findChild<QTabWidget *>("TabbedNotebook1")->setCurrentIndex(6);
    auto *panel = form.findChild<QLabel *>("Panel2");
    QVERIFY(panel);
    QString offered;
    answerThePortChooser(path, &offered);
    QTest::mouseClick(panel, Qt::LeftButton);
    // The string starts out null and is written by the callback alone, so this fails if the click
    // brought up no chooser.
    QVERIFY(!offered.isNull());
}

void TestLine::com2IsTheFirstDeviceGiven_data()
{
    // The first three columns are the sources in order of rank, highest first; the last two are
    // the device expected and the source credited with it.
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("device");
    QTest::addColumn<Com2Source>("source");

    // Three different devices, so the result shows which source won: with all three given, ttyUSB0
    // can only have come from the option.
    const QString opt = QStringLiteral("/dev/ttyUSB0");
    const QString env = QStringLiteral("/dev/pts/7");
    const QString mem = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    using S = Com2Source;
    QTest::newRow("nothing given") << QString() << QString() << QString() << QStringLiteral("/dev/ttyS1") << S::BuiltIn;
    QTest::newRow("only remembered") << QString() << QString() << mem << mem << S::Remembered;
    QTest::newRow("environment over remembered") << QString() << env << mem << env << S::Environment;
    QTest::newRow("only the environment") << QString() << env << QString() << env << S::Environment;
    QTest::newRow("option over all") << opt << env << mem << opt << S::Option;
    QTest::newRow("option over remembered") << opt << QString() << mem << opt << S::Option;
    QTest::newRow("only the option") << opt << QString() << QString() << opt << S::Option;
    // A name without a slash is looked for below /dev, so ttyACM0 becomes /dev/ttyACM0. The
    // environment and the remembered port are filled in as well, to show that the shortened form
    // still counts as a given option.
    QTest::newRow("a bare name is below /dev")
        << QStringLiteral("ttyACM0") << env << mem << QStringLiteral("/dev/ttyACM0") << S::Option;
    // With a slash in it the path is taken from the current folder and tidied: lab/.. cancels out
    // and leaves COM2 in that folder. The expected value is worked out at run time because the
    // folder depends on where the test is started.
    QTest::newRow("a relative path is from here") << QStringLiteral("lab/../COM2") << env << mem
                                                   << QDir::current().filePath(QStringLiteral("COM2")) << S::Option;
    // Two spaces trim down to nothing, which counts as no option, so the next source, the
    // environment, decides and is the one named.
    QTest::newRow("a blank option is none") << QStringLiteral("  ") << env << mem << env << S::Environment;
    // A line at a site is an address, not a file here: one form for every way of writing it.
    const QString site = QStringLiteral("ssh://kavel@site:22/dev/ttyUSB0");
    // Three ways of writing are evened out here: the space in front goes, the scheme becomes lower
    // case and port 022 becomes 22. The port stays in the address although 22 is what ssh uses
    // anyway.
    QTest::newRow("an option at a site") << " SSH://kavel@site:022/dev/ttyUSB0" << env << mem << site << S::Option;
    QTest::newRow("the environment at a site") << QString() << "SSH://kavel@site:22/dev/ttyUSB0" << mem << site
                                               << S::Environment;
    // The brackets of an IPv6 host and its port come through unchanged; just the scheme is put
    // into lower case.
    QTest::newRow("remembered at a site") << QString() << QString() << "Ssh://[::1]:2222/dev/ttyUSB0"
                                          << "ssh://[::1]:2222/dev/ttyUSB0" << S::Remembered;
    // The driver says what is wrong with it, under the name the user gave.
    QTest::newRow("a malformed option at a site as given")
        << "ssh://site:99999/dev/ttyUSB0" << env << mem << "ssh://site:99999/dev/ttyUSB0" << S::Option;
    // An address without a device stays the choice as written. It does not fall through to the
    // remembered port, which would quietly put the user on another line.
    QTest::newRow("a malformed environment at a site as given")
        << QString() << "ssh://site" << mem << "ssh://site" << S::Environment;
}

void TestLine::com2IsTheFirstDeviceGiven()
{
    QFETCH(QString, option);
    QFETCH(QString, environment);
    QFETCH(QString, remembered);
    QFETCH(QString, device);
    QFETCH(Com2Source, source);
    // The three sources go in as arguments, so the ranking is tested without a form, and neither
    // the process environment nor the settings have a say.
    const Com2Choice choice = com2Choice(option, environment, remembered);
    QCOMPARE(choice.device, device);
    QCOMPARE(choice.source, source);
}

void TestLine::theHintSaysTheWayOutWhereNoPortWasChosen_data()
{
    QTest::addColumn<TComm::LineState>("state");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<Com2Source>("source");
    QTest::addColumn<QString>("hint");

    using State = TComm::LineState;
    // The closing words depend on two things together: the built-in default that is not open gets
    // this way out, while a port somebody chose, or a default that does open, gets the short line
    // below.
    const QString wayOut = QStringLiteral("No port chosen yet. Click here or right-click the monitor (Port\u2026)\nto "
                                          "choose the unit's port, or start kavelwin with --port DEVICE.");
    const QString choose = QStringLiteral("Click to choose the port.");
    const QString dialout = QStringLiteral("Permission denied: add your user to the dialout group and log in again");
    const QString byId = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
    // A missing device has the system's reason put in brackets, followed by the promise to open it
    // when it appears. The mark for the built-in default stands on the first line, after the
    // device.
    QTest::newRow("the built-in default missing: the way out")
        << State::NotFound << "/dev/ttyS1" << "No such file or directory" << Com2Source::BuiltIn
        << "COM2: /dev/ttyS1 (the built-in default)\nNot found (No such file or directory). It is opened as soon as "
           "it appears.\n" + wayOut;
    // Here the problem is itself the sentence: it is shown as it is, with a full stop added,
    // because it already holds the remedy.
    QTest::newRow("the built-in default refused: the group, then the way out")
        << State::PermissionDenied << "/dev/ttyS1" << dialout << Com2Source::BuiltIn
        << "COM2: /dev/ttyS1 (the built-in default)\n" + dialout + ".\n" + wayOut;
    QTest::newRow("the built-in default held: who holds it, then the way out")
        << State::InUse << "/dev/ttyS1" << "In use by minicom (process 4242)" << Com2Source::BuiltIn
        << "COM2: /dev/ttyS1 (the built-in default)\nIn use by minicom (process 4242).\n" + wayOut;
    // The source is still the built-in default, so the first line says so, but a line that works
    // needs no way out. The line settings handed to lineHint appear in this row alone.
    QTest::newRow("the built-in default open: nothing to get out of")
        << State::Open << "/dev/ttyS1" << "" << Com2Source::BuiltIn
        << "COM2: /dev/ttyS1 (the built-in default)\nOpen at 9600 baud, 8N1.\n" + choose;
    QTest::newRow("a chosen port missing: waited for")
        << State::NotFound << byId << "No such file or directory" << Com2Source::Remembered
        << "COM2: " + byId + "\nNot found (No such file or directory). It is opened as soon as it appears.\n" + choose;
    // The same refusal as the built-in default's row above, but with a port given by option: the
    // mark and the way out both drop away.
    QTest::newRow("a port from the command line refused: the group alone")
        << State::PermissionDenied << "/dev/ttyUSB0" << dialout << Com2Source::Option
        << "COM2: /dev/ttyUSB0\n" + dialout + ".\n" + choose;
}

void TestLine::theHintSaysTheWayOutWhereNoPortWasChosen()
{
    QFETCH(TComm::LineState, state);
    QFETCH(QString, device);
    QFETCH(QString, problem);
    QFETCH(Com2Source, source);
    QFETCH(QString, hint);
    QCOMPARE(lineHint(state, device, problem, QStringLiteral("9600 baud, 8N1"), source), hint);
}

// The driver of a line at a site makes its problem "<notice>: <words>", the words with the remedy.
void TestLine::theTitleNamesALineAtASiteByItsSiteAndWhyNot_data()
{
    // Title and hint are checked from the same state, device and problem, so the two cannot drift
    // apart in what they call the fault.
    QTest::addColumn<TComm::LineState>("state");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("hint");

    using State = TComm::LineState;
    // The title shortens this to site:/dev/ttyUSB0, leaving out user and port, while the first
    // line of the hint keeps the full address.
    const QString site = QStringLiteral("ssh://kavel@site:2222/dev/ttyUSB0");
    // Closes the hint of a line at a site that is down but will be tried again. A line that is
    // open or still connecting, and an address that is malformed, end with the choosing line
    // alone.
    const QString retried = QStringLiteral("\nIt is tried again by itself, after 1 s and then at waits doubling up to "
                                           "30 s,\nor at once with Reconnect Now (right-click the monitor).\nClick to "
                                           "choose the port.");
    // These words contain a colon of their own, so the notice has to be cut off at the first colon
    // of the problem, not at the last.
    const QString keyRefused = QStringLiteral("127.0.0.1 refused the key; put your public key in "
                                              "~/.ssh/authorized_keys there (ssh-copy-id 127.0.0.1), or load it into "
                                              "your agent (kavel@127.0.0.1: Permission denied (publickey).)");
    QTest::newRow("open") << State::Open << site << "" << "site:/dev/ttyUSB0 open"
                          << "COM2: " + site + "\nOpen at 9600 baud, 8N1, at site:/dev/ttyUSB0.\nClick to choose the port.";
    QTest::newRow("connecting") << State::Connecting << site << "" << "site:/dev/ttyUSB0 connecting\u2026"
                                << "COM2: " + site
                                       + "\nConnecting to site:/dev/ttyUSB0; the title says how it went.\nClick to "
                                         "choose the port.";
    // The brackets stay in the short name too; without them the colons of the host would run into
    // the one before the device.
    QTest::newRow("an IPv6 site open") << State::Open << "ssh://[::1]/dev/ttyUSB0" << "" << "[::1]:/dev/ttyUSB0 open"
                                       << "COM2: ssh://[::1]/dev/ttyUSB0\nOpen at 9600 baud, 8N1, at "
                                          "[::1]:/dev/ttyUSB0.\nClick to choose the port.";
    // The title takes the words before the first colon, key refused, instead of the general words
    // for the state. The hint shows the whole problem with its first letter raised and a full stop
    // added.
    QTest::newRow("key refused") << State::PermissionDenied << "ssh://127.0.0.1/dev/ttyUSB0"
                                 << "key refused: " + keyRefused << "127.0.0.1:/dev/ttyUSB0 key refused"
                                 << "COM2: ssh://127.0.0.1/dev/ttyUSB0\nKey refused: " + keyRefused + "." + retried;
    // The state is the one a pulled adapter has, yet title and hint speak of a lost connection,
    // because at a site the problem's own notice comes before the state's words.
    QTest::newRow("connection lost") << State::Unplugged << site << "connection lost: the connection to site ended"
                                     << "site:/dev/ttyUSB0 connection lost"
                                     << "COM2: " + site + "\nConnection lost: the connection to site ended." + retried;
    QTest::newRow("not found at the site")
        << State::NotFound << site << "not found: no /dev/ttyUSB0 at site; it is looked for again, at longer waits"
        << "site:/dev/ttyUSB0 not found"
        << "COM2: " + site + "\nNot found: no /dev/ttyUSB0 at site; it is looked for again, at longer waits." + retried;
    // With an empty problem there is no notice to cut off, so the state supplies the words: small
    // letters in the title, a capital in the hint. It is still tried again, unlike the malformed
    // address, which has the same state.
    QTest::newRow("no reason given: the state's words")
        << State::Unusable << site << "" << "site:/dev/ttyUSB0 cannot be used"
        << "COM2: " + site + "\nCannot be used." + retried;
    // Nothing to try again: the address itself needs the user.
    QTest::newRow("a malformed address as given")
        << State::Unusable << "ssh://site" << "malformed: name the device at the site"
        << "ssh://site malformed" << "COM2: ssh://site\nMalformed: name the device at the site.\nClick to choose the port.";
    // A device here keeps its own words: its problem is the system's, not a notice.
    QTest::newRow("a device here unplugged")
        << State::Unplugged << "/dev/ttyUSB0" << "Input/output error: the adapter went away" << "/dev/ttyUSB0 unplugged"
        << "COM2: /dev/ttyUSB0\nUnplugged: input/output error: the adapter went away. It is opened again as soon as "
           "it is back.\nClick to choose the port.";
}

void TestLine::theTitleNamesALineAtASiteByItsSiteAndWhyNot()
{
    QFETCH(TComm::LineState, state);
    QFETCH(QString, device);
    QFETCH(QString, problem);
    QFETCH(QString, notice);
    QFETCH(QString, hint);
    QCOMPARE(lineNotice(state, device, problem), notice);
    // The source is given as an option throughout, so the marks and advice for the built-in
    // default stay out of these hints.
    QCOMPARE(lineHint(state, device, problem, QStringLiteral("9600 baud, 8N1"), Com2Source::Option), hint);
}

void TestLine::aFirstStartShowsNoBoxAndTheHintSaysTheWayOut()
{
    // Nothing chosen anywhere (init cleared the rest): COM2 is the built-in default.
    QList<QWidget *> boxes;
    // Looks for a modal box every 5 ms and closes it. Should making the form run a box's own event
    // loop, the timer still fires inside that loop, so the test fails with the box's title instead
    // of waiting for a user.
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            boxes << modal;
            modal->close();
        }
    });
    // Started before the form is made, so that a box raised while it is being built is caught too;
    // the 100 ms afterwards are for one that comes late.
    watch.start(5);
    auto form = makeForm();
    QTest::qWait(100);
    watch.stop();
    // value(0) gives null for an empty list, where first() may not be called, so the message can
    // be put together whether or not a box came up.
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.value(0) ? boxes.first()->windowTitle() : QString()));

    auto *comm = form->findChild<TComm *>("Comm1");
    QCOMPARE(comm->lineDevice(), QStringLiteral("/dev/ttyS1"));
    // The default names a real device, and on a machine where it opens the hint has no way out to
    // show, so the rest could not be tested there.
    if (comm->lineState() == TComm::LineState::Open)
        QSKIP("this machine's second serial port opens");
    // Reads the tooltip anew at each use, since choosing a port further down changes it.
    const auto hint = [&] { return form->findChild<QLabel *>("Panel2")->toolTip(); };
    QVERIFY2(hint().contains(QStringLiteral("--port DEVICE"))
                 && hint().contains(QStringLiteral("right-click the monitor (Port\u2026)")),
             qPrintable(hint()));

    // Once a port is chosen, it is the user's: no more talk of a way out.
    PtyPair line;
    QVERIFY(line.isValid());
    choosePortInTheDialog(*form, line.slavePath());
    QCOMPARE(comm->lineState(), TComm::LineState::Open);
    // The closing line is compared from its line break on, so extra advice tacked on after it
    // would fail as well as a mention of the option.
    QVERIFY2(hint().endsWith(QStringLiteral("\nClick to choose the port."))
                 && !hint().contains(QStringLiteral("--port")),
             qPrintable(hint()));
}

void TestLine::theMonitorsPortEntryOpensTheChooser()
{
    PtyPair line;
    QVERIFY(line.isValid());
    // A device that cannot be there gives a known start on any machine, and a name to look for in
    // the chooser.
    qputenv("KAVEL_COM2", "/nonexistent");
    auto form = makeForm();
    QCOMPARE(notice(*form), QStringLiteral("/nonexistent not found"));

    QString offered;
    // Set up before the menu opens: the menu entry brings up the chooser while the context menu
    // event is still being handled, with no turn for the test in between.
    answerThePortChooser(line.slavePath(), &offered);
    // A right click on the monitor, and "Port..." from its menu, as a user would.
    auto *monitor = form->findChild<QAbstractScrollArea *>("Memo1");
    QVERIFY(monitor);
    bool menuShown = false;
    // The event sent below returns only when the menu has closed, so the keys have to come from a
    // callback that the menu's own event loop runs. If no menu is up, menuShown stays false and
    // the check after the event fails.
    QTimer::singleShot(0, monitor, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        menuShown = true;
        // The entry is highlighted and taken with Return, so the menu's own key handling is tested
        // rather than the action alone.
        for (QAction *action : menu->actions())
            if (action->objectName() == u"portAction")
                menu->setActiveAction(action);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    const QPoint at = monitor->viewport()->rect().center();
    // Carries both positions, as a real right click would: the one within the viewport, which
    // receives the event, and the one on the screen, where a menu is put.
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, monitor->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(monitor->viewport(), &click);
    QVERIFY(menuShown);
    // The same chooser as the panel's, starting from the device in use.
    QCOMPARE(offered, QStringLiteral("/nonexistent"));

    QCOMPARE(notice(*form), line.slavePath() + QStringLiteral(" open"));
    // A port chosen through the menu is kept for the next start, just as one chosen through the
    // panel is.
    QCOMPARE(rememberedCom2Device(), line.slavePath());
    clickButton(*form, "Button1");
    QVERIFY(line.waitForBytes(2));
    // Button1 sends the two bytes D1, which show that the newly chosen device really carries the
    // traffic and that the title is not all that changed.
    QCOMPARE(line.receivedBytes(), QByteArray("D1"));
}

void TestLine::thePortOptionChoosesTheDevice()
{
    PtyPair chosen;
    PtyPair other;
    QVERIFY(chosen.isValid() && other.isValid());
    // Both lower sources name a device that works. If the option lost to either of them the form
    // would open the wrong line without complaint, and the bytes below would show it.
    qputenv("KAVEL_COM2", other.slavePath().toLocal8Bit());
    rememberCom2Device(other.slavePath());

    auto form = makeForm(chosen.slavePath());
    QCOMPARE(form->findChild<TComm *>("Comm1")->lineState(), TComm::LineState::Open);
    QCOMPARE(notice(*form), chosen.slavePath() + QStringLiteral(" open"));
    // The line break directly after the path is part of what is looked for, so a mark for the
    // built-in default in between would not pass.
    QVERIFY2(form->findChild<QLabel *>("Panel2")->toolTip().contains(chosen.slavePath() + u'\n'
                                                                       + QStringLiteral("Open at 9600 baud, 8N1.")),
             qPrintable(form->findChild<QLabel *>("Panel2")->toolTip()));
    clickButton(*form, "Button1");
    QVERIFY(chosen.waitForBytes(2));
    // Gives stray bytes time to arrive; an empty buffer read at once would prove nothing.
    other.waitForQuiet(100);
    QCOMPARE(chosen.receivedBytes(), QByteArray("D1"));
    QCOMPARE(other.receivedBytes(), QByteArray());
    // The command line's choice is for this run only.
    QCOMPARE(rememberedCom2Device(), other.slavePath());
}

void TestLine::theChooserOffersEachPortByItsStableName()
{
    const QString byId = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    // The chooser is handed its list, so the test does not depend on the ports of the machine. The
    // stable name is the second value of an entry but the last column of the list, as the
    // comparison below shows.
    const QList<SerialPortEntry> ports{
        {QStringLiteral("/dev/ttyS0"), QString(), QStringLiteral("16550A"), QString(), QString()},
        {QStringLiteral("/dev/ttyUSB0"), byId, QStringLiteral("FT232R USB UART"), QStringLiteral("FTDI"),
         QStringLiteral("A1B2C3")},
    };
    PortChooser chooser(QStringLiteral("/dev/ttyS0"), ports);
    auto *list = chooser.findChild<QTreeWidget *>("portList");
    auto *path = chooser.findChild<QLineEdit *>("portPath");
    auto *ok = chooser.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
    QCOMPARE(list->topLevelItemCount(), 2);
    const QTreeWidgetItem *usb = list->topLevelItem(1);
    QCOMPARE(QStringList({usb->text(0), usb->text(1), usb->text(2), usb->text(3), usb->text(4)}),
             QStringList({"/dev/ttyUSB0", "FT232R USB UART", "FTDI", "A1B2C3", byId}));
    // The device in use is the one marked.
    QCOMPARE(list->currentItem(), list->topLevelItem(0));
    // Choosing nothing leaves the device in use as the answer, so OK straight after opening
    // changes nothing.
    QCOMPARE(chooser.chosenDevice(), QStringLiteral("/dev/ttyS0"));

    // The adapter goes by the name that survives a replug; a port without one by its own.
    list->setCurrentItem(list->topLevelItem(1));
    QCOMPARE(chooser.chosenDevice(), byId);
    list->setCurrentItem(list->topLevelItem(0));
    QCOMPARE(chooser.chosenDevice(), QStringLiteral("/dev/ttyS0"));

    // Any other path may be typed; nothing, and there is nothing to choose.
    path->setText(QStringLiteral("  /dev/pts/4 "));
    // Blanks around a typed path are dropped, and a path that is not in the list is as good as a
    // listed one.
    QCOMPARE(chooser.chosenDevice(), QStringLiteral("/dev/pts/4"));
    QVERIFY(ok->isEnabled());
    path->clear();
    QVERIFY(!ok->isEnabled());
}

void TestLine::theChooserTakesWhatIsTypedOnReturn_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("selectAllFirst");
    // Carried as a plain int and turned back into a Qt::Key where the key is pressed.
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("chosen");

    // Works because the offered path is selected when the chooser opens, so the first key replaces
    // it instead of adding to it.
    QTest::newRow("typed over the offered, Return") << "/dev/pts/7" << false << int(Qt::Key_Return) << "/dev/pts/7";
    // Selecting the typed text again must not turn it back into the offered device or a listed
    // one.
    QTest::newRow("typed, Ctrl+A, Return") << "/dev/pts/7" << true << int(Qt::Key_Return) << "/dev/pts/7";
    QTest::newRow("typed, keypad Enter") << "/dev/ttyUSB3" << false << int(Qt::Key_Enter) << "/dev/ttyUSB3";
    // With nothing typed the offered device stands, although the single port in the list is a
    // different one: the first row of the list must not win by default.
    QTest::newRow("nothing typed, Return") << "" << false << int(Qt::Key_Return) << "/dev/ttyUSB0";
}

void TestLine::theChooserTakesWhatIsTypedOnReturn()
{
    QFETCH(QString, typed);
    QFETCH(bool, selectAllFirst);
    QFETCH(int, key);
    QFETCH(QString, chosen);

    // A listed port that is not the one in use, as on a machine with a built-in port.
    PortChooser chooser(QStringLiteral("/dev/ttyUSB0"),
                        {{QStringLiteral("/dev/ttyS0"), QString(), QStringLiteral("16550A"), {}, {}}});
    chooser.show();
    chooser.activateWindow();
    // Keyboard focus is given to the active window, so without this wait focusWidget() could still
    // be null or belong elsewhere.
    QVERIFY(QTest::qWaitForWindowActive(&chooser));
    auto *path = chooser.findChild<QLineEdit *>("portPath");
    QCOMPARE(QApplication::focusWidget(), path);
    // The whole offered path is selected. Without that, typing /dev/pts/7 would give
    // /dev/ttyUSB0/dev/pts/7.
    QCOMPARE(path->selectedText(), QStringLiteral("/dev/ttyUSB0"));

    QSignalSpy accepted(&chooser, &QDialog::accepted);
    QWidget *focused = QApplication::focusWidget();
    QTest::keyClicks(focused, typed);
    if (selectAllFirst)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    // The focus is asked for afresh, so the key goes wherever a user's would, even if an earlier
    // key had moved it. The keypad's Enter is a key of its own with its own modifier.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                    key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    // Exactly one: none would mean that another widget swallowed the key, two that both the field
    // and the default button acted on it.
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(chooser.chosenDevice(), chosen);
}

void TestLine::theChooserTakesAPortAtASiteAndRefusesAMalformedOne_data()
{
    QTest::addColumn<QString>("typed");
    // An empty refusal means the text is taken; otherwise this is the exact wording under the
    // field.
    QTest::addColumn<QString>("refusal");
    QTest::newRow("a site's port") << "ssh://kavel@site:2222/dev/ttyUSB0" << "";
    QTest::newRow("an IPv6 site") << "ssh://[::1]/dev/serial/by-id/usb-FTDI-if00" << "";
    QTest::newRow("a device here") << "/dev/pts/4" << "";
    QTest::newRow("no device") << "ssh://site"
                               << "This address cannot be used: name the device at the site: "
                                  "ssh://[USER@]HOST[:PORT]/DEVICE.";
    // 70000 lies beyond 65535, the highest TCP port, and is refused while the user can still
    // correct it, before a connection is tried.
    QTest::newRow("a port out of range") << "ssh://site:70000/dev/ttyUSB0"
                                         << "This address cannot be used: the port is a number from 1 to 65535.";
    // ssh reads a word that starts with a hyphen as an option, so such a host is turned down by
    // the rule for the first character.
    QTest::newRow("an option for a host") << "ssh://-oProxyCommand=x/dev/ttyUSB0"
                                          << "This address cannot be used: the host may hold letters, digits, dots, "
                                             "hyphens and underscores and begins with none of the last three.";
}

void TestLine::theChooserTakesAPortAtASiteAndRefusesAMalformedOne()
{
    QFETCH(QString, typed);
    QFETCH(QString, refusal);
    const QString current = QStringLiteral("ssh://site/dev/ttyUSB0");
    PortChooser chooser(current, {{QStringLiteral("/dev/ttyS0"), QString(), QStringLiteral("16550A"), {}, {}}});
    auto *list = chooser.findChild<QTreeWidget *>("portList");
    auto *path = chooser.findChild<QLineEdit *>("portPath");
    auto *problem = chooser.findChild<QLabel *>("portProblem");
    auto *ok = chooser.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
    QVERIFY(path->placeholderText().contains(QStringLiteral("ssh://")));
    // The line at the site in use is the one offered; no port of this machine is marked.
    QCOMPARE(path->text(), current);
    // The current line is at a site and the list holds ports of this machine, so nothing is
    // marked; a marked row would suggest that it is the one in use.
    QCOMPARE(list->currentItem(), nullptr);
    QVERIFY(ok->isEnabled());
    // isHidden() asks whether the label itself was hidden. isVisible() would be of no use, since
    // the dialog is not shown in this test and so none of its children is visible.
    QVERIFY(problem->isHidden());

    path->setText(typed);
    // The button, the label and its text have to agree: OK is enabled and the label hidden exactly
    // when there is no refusal.
    QCOMPARE(ok->isEnabled(), refusal.isEmpty());
    QCOMPARE(problem->isHidden(), refusal.isEmpty());
    QCOMPARE(problem->text(), refusal);
    // Enter in the field cannot take what OK refuses.
    QSignalSpy accepted(&chooser, &QDialog::accepted);
    // accept() is called directly, past the disabled button, so the dialog has to make the check
    // here as well: one signal for a good address, none for a malformed one.
    chooser.accept();
    QCOMPARE(accepted.size(), refusal.isEmpty() ? 1 : 0);

    // Put right, it may be taken.
    path->setText(current);
    QVERIFY(ok->isEnabled());
    QVERIFY(problem->isHidden());
}

void TestLine::aPortAtASiteIsChosenAndRememberedLikeAnyOther()
{
    // No ssh leaves this test: the connection fails at once, whatever the machine has.
    qputenv("KAVEL_SSH_COMMAND", "false");
    // init does not reset this variable, so it is taken back here, even after a failed check;
    // otherwise later tests would run the failing command too.
    const auto restore = qScopeGuard([] { qunsetenv("KAVEL_SSH_COMMAND"); });
    // Names under .invalid are reserved and do not resolve, so even a real connection attempt
    // would find no host.
    const QString site = QStringLiteral("ssh://kavel@kavel-site.invalid/dev/ttyUSB0");
    {
        qputenv("KAVEL_COM2", "/nonexistent");
        auto form = makeForm();
        // Typed with the scheme in capitals, while the line and the settings are expected to hold
        // the lower-case form: the address is evened out before it is used and kept.
        choosePortInTheDialog(*form, QStringLiteral("SSH://kavel@kavel-site.invalid/dev/ttyUSB0"));
        QCOMPARE(form->findChild<TComm *>("Comm1")->lineDevice(), site);
        QCOMPARE(rememberedCom2Device(), site);
        // Just the beginning is compared, because the words after it depend on how far the failing
        // attempt has got. The space at the end makes sure the device name is complete.
        QVERIFY2(notice(*form).startsWith(QStringLiteral("kavel-site.invalid:/dev/ttyUSB0 ")), qPrintable(notice(*form)));
        const QString hint = form->findChild<QLabel *>("Panel2")->toolTip();
        QVERIFY2(hint.startsWith(QStringLiteral("COM2: ") + site + u'\n'), qPrintable(hint));
    }
    // The next start is on the same line, and the chooser offers it.
    qunsetenv("KAVEL_COM2");
    auto form = makeForm();
    QCOMPARE(form->findChild<TComm *>("Comm1")->lineDevice(), site);
    QString offered;
    answerThePortChooser(site, &offered);
    // The steps of choosePortInTheDialog are repeated here because that helper keeps the offered
    // text to itself, and the offered text is the point.
    form->findChild<QTabWidget *>("TabbedNotebook1")->setCurrentIndex(6);
    QTest::mouseClick(form->findChild<QLabel *>("Panel2"), Qt::LeftButton);
    QCOMPARE(offered, site);
}

void TestLine::theChooserMovesTheLineToAnotherDevice()
{
    PtyPair first;
    PtyPair second;
    QVERIFY(first.isValid() && second.isValid());
    qputenv("KAVEL_COM2", first.slavePath().toLocal8Bit());
    auto form = makeForm();
    QCOMPARE(notice(*form), first.slavePath() + QStringLiteral(" open"));
    // Attached after the first device is open, so it counts just the changes that moving to the
    // second one causes.
    QSignalSpy changes(form->findChild<TComm *>("Comm1"), &TComm::lineStateChanged);

    choosePortInTheDialog(*form, second.slavePath());
    QCOMPARE(form->findChild<TComm *>("Comm1")->lineState(), TComm::LineState::Open);
    QCOMPARE(form->findChild<TComm *>("Comm1")->lineDevice(), second.slavePath());
    QCOMPARE(notice(*form), second.slavePath() + QStringLiteral(" open"));
    // At least one rather than an exact number, since the line may pass through other states on
    // its way from one device to the other.
    QVERIFY(changes.size() >= 1);
    // Same line settings on the new device.
    QCOMPARE(form->findChild<TComm *>("Comm1")->BaudRate(), TComm::TBaudRate::tbr9600);

    clickButton(*form, "Button1");
    QVERIFY(second.waitForBytes(2));
    first.waitForQuiet(100);
    QCOMPARE(second.receivedBytes(), QByteArray("D1"));
    QCOMPARE(first.receivedBytes(), QByteArray());
    // And the old device is free again for anyone.
    TComm other;
    // The choice above made the second device the remembered one. The environment outranks it, so
    // the new TComm goes to the first device; the running form has its line already and stays
    // where it is.
    qputenv("KAVEL_COM2", first.slavePath().toLocal8Bit());
    other.setPort(TComm::TPort::tptTwo);
    other.Loaded();
    // Had the form kept the first device, this line could not be opened; closing the old one is
    // part of moving.
    QCOMPARE(other.lineState(), TComm::LineState::Open);
}

void TestLine::theChoiceIsUsedAtTheNextStart()
{
    PtyPair line;
    QVERIFY(line.isValid());
    {
        qputenv("KAVEL_COM2", "/nonexistent");
        auto form = makeForm();
        QCOMPARE(notice(*form), QStringLiteral("/nonexistent not found"));
        choosePortInTheDialog(*form, line.slavePath());
        QCOMPARE(notice(*form), line.slavePath() + QStringLiteral(" open"));
    }
    // Read after the first form is gone, so what is found is what a new start of the program would
    // find on disk.
    QFile conf(m_config->filePath(QStringLiteral("kavelwin/kavelwin.conf")));
    QVERIFY(conf.open(QIODevice::ReadOnly));
    QVERIFY(conf.readAll().contains("com2=" + line.slavePath().toLocal8Bit()));

    // As long as the variable is set it outranks the remembered port, and the second form would
    // look for /nonexistent again.
    qunsetenv("KAVEL_COM2");
    auto form = makeForm();
    QCOMPARE(form->findChild<TComm *>("Comm1")->lineState(), TComm::LineState::Open);
    QCOMPARE(notice(*form), line.slavePath() + QStringLiteral(" open"));
    clickButton(*form, "Button1");
    QVERIFY(line.waitForBytes(2));
    QCOMPARE(line.receivedBytes(), QByteArray("D1"));
}

void TestLine::aChoiceThatCannotBeKeptIsSaidAndStillUsed_data()
{
    QTest::addColumn<bool>("fileInTheWay");
    QTest::newRow("a read-only configuration folder") << false;
    // Root writes to any folder, but into no file.
    QTest::newRow("a file where the folder should be") << true;
}

void TestLine::aChoiceThatCannotBeKeptIsSaidAndStillUsed()
{
    QFETCH(bool, fileInTheWay);
    PtyPair old;
    PtyPair chosen;
    QVERIFY(old.isValid() && chosen.isValid());
    // The result is the problem in words, empty when the device was kept, so this makes sure that
    // there is an earlier choice to lose.
    QVERIFY(rememberCom2Device(old.slavePath()).isEmpty());
    const QString folder = m_config->filePath(QStringLiteral("kavelwin"));
    const QString conf = folder + QStringLiteral("/kavelwin.conf");
    QFile keptBefore(conf);
    QVERIFY(keptBefore.open(QIODevice::ReadOnly));
    // Kept byte for byte, to show later that a failed attempt leaves the file exactly as it was.
    const QByteArray before = keptBefore.readAll();
    keptBefore.close();
    QVERIFY(before.contains("com2=" + old.slavePath().toLocal8Bit()));
    const QString aside = m_dir->filePath(QStringLiteral("kavelwin-aside"));
    // Runs on every way out, skips included, and after the form declared below it is gone. The
    // rights come back first, then the blocking file goes, then the real folder takes its name
    // again; renaming while the file still stood there would fail. Without this, cleanup and later
    // tests could not write the settings.
    const auto restore = qScopeGuard([&] {
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        if (fileInTheWay) {
            QFile::remove(folder);
            QDir().rename(aside, folder);
        }
    });
    if (fileInTheWay) {
        // The folder is moved away, not deleted, so that it can be put back; the empty file made
        // next takes its name, and no folder can be made there while it stands.
        QVERIFY(QDir().rename(folder, aside));
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        // Nothing remembered can be read either: this start is told its device.
        qputenv("KAVEL_COM2", old.slavePath().toLocal8Bit());
    } else {
        // Mode 0500 lets the folder be entered and read but not written, so the remembered device
        // is still found while a new one cannot be stored.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0500) == 0);
        // Root passes this check in spite of the mode. The write would then succeed and there
        // would be no failure to report; the other row covers that user.
        if (::access(QFile::encodeName(folder).constData(), W_OK) == 0)
            QSKIP("this user writes into read-only folders");
    }

    auto form = makeForm();
    QCOMPARE(notice(*form), old.slavePath() + QStringLiteral(" open"));
    QList<SeenBox> seen;
    whenModalShows([&](QWidget *modal) {
        auto *chooser = qobject_cast<PortChooser *>(modal);
        QVERIFY(chooser);
        chooser->findChild<QLineEdit *>("portPath")->setText(chosen.slavePath());
        // Set up before OK is clicked, because the warning may come while the click is still being
        // handled and would then wait for an answer.
        acceptMessageBoxes(&seen);
        chooser->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    });
    // Starts just before the choice, so the messages of the form's start stay out of what is
    // compared.
    StderrCapture stderrText;
    form->findChild<QTabWidget *>("TabbedNotebook1")->setCurrentIndex(6);
    QTest::mouseClick(form->findChild<QLabel *>("Panel2"), Qt::LeftButton);
    const QStringList said = stderrText.lines();

    // Said where the user chose it and on standard error, naming what stands in the way.
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].icon, QMessageBox::Warning);
    const QString story = seen[0].text;
    // Stops at "cannot be" because the reason that follows differs between the two rows; the
    // device and the folder in the way are the same kind of fact in both.
    QVERIFY2(story.startsWith(QStringLiteral("COM2 uses %1 for this session only: the choice cannot be kept, the "
                                             "folder %2 cannot be ")
                                  .arg(chosen.slavePath(), folder)),
             qPrintable(story));
    // The line on standard error is the program's name and the box's text without its last
    // character, the full stop.
    QVERIFY2(said.contains(QCoreApplication::applicationName() + QStringLiteral(": ") + story.chopped(1)),
             qPrintable(said.join(u'\n')));
    // In the row with the file in the way the old settings cannot be read, so there is no old
    // device for the message to name and no file to compare.
    if (!fileInTheWay) {
        QVERIFY2(story.endsWith(QStringLiteral("; the settings still name %1.").arg(old.slavePath())), qPrintable(story));
        QFile keptAfter(conf);
        QVERIFY(keptAfter.open(QIODevice::ReadOnly));
        QCOMPARE(keptAfter.readAll(), before);
    }

    // The session uses the choice all the same.
    QCOMPARE(notice(*form), chosen.slavePath() + QStringLiteral(" open"));
    clickButton(*form, "Button1");
    QVERIFY(chosen.waitForBytes(2));
    QCOMPARE(chosen.receivedBytes(), QByteArray("D1"));
}

void TestLine::aDeviceThatComesBackIsOpenedAgain()
{
    auto before = std::make_unique<PtyPair>();
    QVERIFY(before->isValid());
    // The form is given a link instead of the terminal itself. A new pseudo-terminal gets whatever
    // name is free, and turning the link to it lets the same device name come back, as a replugged
    // adapter would.
    const QString link = m_dir->filePath(QStringLiteral("COM2"));
    QVERIFY(PtyPair::pointLink(link, before->slavePath()));
    auto form = makeForm(link);
    QCOMPARE(notice(*form), link + QStringLiteral(" open"));
    const QString log = m_dir->filePath(QStringLiteral("traffic.log"));
    QVERIFY(form->startLog(log));

    // Pulled: the far end goes, and with it the device node.
    before->closeMaster();
    // The loss is noticed by the event loop, so the state is polled rather than read once.
    QTRY_COMPARE(form->findChild<TComm *>("Comm1")->lineState(), TComm::LineState::Unplugged);
    QCOMPARE(notice(*form), link + QStringLiteral(" unplugged"));
    QVERIFY(form->findChild<QLabel *>("Panel2")->toolTip().contains(QStringLiteral("Unplugged")));

    // Sent while it is away: lost, not kept for later.
    clickButton(*form, "Button2");

    PtyPair after;
    QVERIFY(after.isValid());
    QVERIFY(PtyPair::pointLink(link, after.slavePath()));
    // Looked for once a second, so back within two.
    QTRY_COMPARE_WITH_TIMEOUT(form->findChild<TComm *>("Comm1")->lineState(), TComm::LineState::Open, 10000);
    QCOMPARE(notice(*form), link + QStringLiteral(" open"));
    QCOMPARE(form->findChild<TComm *>("Comm1")->BaudRate(), TComm::TBaudRate::tbr9600);

    clickButton(*form, "Button1");
    QVERIFY(after.waitForBytes(2));
    // Time for a D2 that had been kept back to turn up; it would stand beside D1 in the comparison
    // below.
    after.waitForQuiet(200);
    QCOMPARE(after.receivedBytes(), QByteArray("D1"));

    // The log tells the story, the lost command marked as such.
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList records;
    // A record begins with 23 characters of date and time to the millisecond and a space, so its
    // words start at index 24. The piece after the last line break is empty and is left out.
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty())
            records << QString::fromUtf8(line.mid(24));
    // The first record is the state of the line when the log was started, since the device was
    // already open by then.
    QCOMPARE(records, QStringList({"line COM2 " + link + " open", "line COM2 " + link + " unplugged", "lost D2",
                                   "line COM2 " + link + " open", "sent D1"}));
}

// The window on the telnet port control of Debian's ser2net on 127.0.0.1: the server stopped,
// the line is down and the window says so; the server back, the window connects on its own.
void TestLine::aDeviceServerThatComesBackIsConnectedAgain()
{
    // missing() says in words what the machine lacks for the server; an empty answer lets the test
    // go on.
    if (const QString missing = DeviceServer::missing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    PtyPair unit;
    QVERIFY(unit.isValid());
    // A terminal echoes and translates characters by default, which would mix extra bytes into
    // what the unit receives. cfmakeraw changes just some of the settings, so the present ones are
    // read first and written back changed.
    termios raw{};
    QCOMPARE(::tcgetattr(unit.masterFd(), &raw), 0);
    ::cfmakeraw(&raw);
    QCOMPARE(::tcsetattr(unit.masterFd(), TCSANOW, &raw), 0);
    DeviceServer server(DeviceServer::Kind::PortControl, unit.slavePath());
    QVERIFY2(server.isValid(), qPrintable(server.problem()));
    const QString address = server.address();
    auto form = makeForm(address);
    auto *comm = form->findChild<TComm *>("Comm1");
    QTRY_COMPARE_WITH_TIMEOUT(comm->lineState(), TComm::LineState::Open, 60000);
    // Kept whole, so that after the reconnection the title can be compared with exactly what it
    // was before.
    const QString open = notice(*form);
    QVERIFY2(open.endsWith(QStringLiteral(" open")), qPrintable(open));
    const QString log = m_dir->filePath(QStringLiteral("traffic.log"));
    QVERIFY(form->startLog(log));

    server.stop();
    // Any state but open will do: between attempts the line may count as lost or as connecting,
    // and which of them the poll meets is a matter of timing.
    QTRY_VERIFY_WITH_TIMEOUT(comm->lineState() != TComm::LineState::Open, 60000);
    QVERIFY2(notice(*form).contains(QStringLiteral("connection lost")), qPrintable(notice(*form)));
    // The first letter is left out because the hint may begin the sentence with a capital, while
    // the title uses a small one.
    QVERIFY2(form->findChild<QLabel *>("Panel2")->toolTip().contains(QStringLiteral("onnection lost")),
             qPrintable(form->findChild<QLabel *>("Panel2")->toolTip()));

    // Set up between loss and return, so the one line looked for below can only stem from the
    // reconnection.
    StderrCapture said;
    QVERIFY2(server.start(), qPrintable(server.problem()));
    // Waits double from 1 s up to 30 s, so after five tries 31 s have gone by and the next one is
    // another 30 s off. Two minutes leave room for several tries after the server is back.
    QTRY_COMPARE_WITH_TIMEOUT(comm->lineState(), TComm::LineState::Open, 120000);
    QCOMPARE(notice(*form), open);
    // A connection comes back, not a device.
    QCOMPARE(said.lines().filter(QStringLiteral("port open")),
             QStringList{QStringLiteral("%1: COM2 is %2: connected again; port open")
                             .arg(QCoreApplication::applicationName(), address)});
    clickButton(*form, "Button1");
    QVERIFY(unit.waitForBytes(2));
    unit.waitForQuiet(200);
    QCOMPARE(unit.receivedBytes(), QByteArray("D1"));
    // The log tells the story: open, lost, open again, and the command sent on the new line.
    const QString line = QStringLiteral("line COM2 ") + open.chopped(int(qstrlen(" open")));
    QCOMPARE(logRecords(log), QStringList({line + QStringLiteral(" open"), line + QStringLiteral(" connection lost"),
                                           line + QStringLiteral(" open"), QStringLiteral("sent D1")}));
}

void TestLine::logsEachCommandAndReplyAsItHappens()
{
    PtyPair line;
    QVERIFY(line.isValid());
    qputenv("KAVEL_COM2", line.slavePath().toLocal8Bit());
    const QString path = m_dir->filePath(QStringLiteral("traffic.log"));
    {
        // Leaves a line from an earlier session; the block closes the file, so it is on disk
        // before the log is started. The log has to add to it, not replace it.
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("from before\n");
    }
    auto form = makeForm();
    QVERIFY(form->startLog(path));

    clickButton(*form, "Button1");
    QVERIFY(line.waitForBytes(2));
    QVERIFY(line.send(QByteArray("OK\r\n")));
    // Opens the file anew at each call, so it sees what has reached the file and not what the form
    // may still hold. A failed open gives an empty text and the polling goes on.
    const auto fileText = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // Written as it happens, with the form still running.
    QTRY_VERIFY(fileText().contains(QStringLiteral("recv")));
    const QStringList lines = fileText().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.first(), QStringLiteral("from before"));
    // The pattern ends with the space after the stamp: 24 characters in all, the same number that
    // is cut off below.
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    QStringList records;
    for (const QString &l : lines.mid(1)) {
        QVERIFY2(stamp.match(l).hasMatch(), qPrintable(l));
        records << l.mid(24);
    }
    // The reply's carriage return and line feed appear as a backslash and a letter each, so one
    // reply stays on one line of the log.
    QCOMPARE(records, QStringList({QStringLiteral("line COM2 %1 open").arg(line.slavePath()), QStringLiteral("sent D1"),
                                   QStringLiteral("recv OK\\r\\n")}));
}

void TestLine::anUnwritableLogIsSaidOnceAndTheProgramGoesOn()
{
    PtyPair line;
    QVERIFY(line.isValid());
    qputenv("KAVEL_COM2", line.slavePath().toLocal8Bit());
    auto form = makeForm();
    // A folder stands where the file should be: no user can write there, root included.
    const QString folder = m_dir->filePath(QStringLiteral("a-folder"));
    QVERIFY(QDir().mkpath(folder));
    // Called directly, the failure is told by the result and by logProblem; the box is looked for
    // on the menu's way below.
    QVERIFY(!form->startLog(folder));
    QVERIFY(!form->logProblem().isEmpty());

    QList<SeenBox> seen;
    whenModalShows([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        // A folder where nobody can make a file.
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(QStringLiteral("/proc/kavelwin-traffic.log"));
        acceptMessageBoxes(&seen);
        // Called by name because accept() is protected in QFileDialog, and queued so that this
        // callback has returned before the dialog closes and the box comes up.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    // Asked for through the monitor's own menu.
    auto *logToFile = form->findChild<QAction *>(QStringLiteral("logToFileAction"));
    QVERIFY(logToFile);
    logToFile->trigger();
    QCOMPARE(seen.size(), 1);
    QVERIFY2(seen[0].text.startsWith(QStringLiteral("Cannot write the log file ")), qPrintable(seen[0].text));

    clickButton(*form, "Button1");
    QVERIFY(line.waitForBytes(2));
    QCOMPARE(line.receivedBytes(), QByteArray("D1"));
}

std::pair<QString, bool> TestLine::stopLoggingEntry(TForm1 &form)
{
    auto *memo = form.findChild<QAbstractScrollArea *>(QStringLiteral("Memo1"));
    // QVERIFY cannot be used in a function that returns a value, so what goes wrong is told in the
    // result: no menu came up, or the menu had no such entry. Either text makes the caller's
    // comparison fail with a reason.
    std::pair<QString, bool> entry{QStringLiteral("<no menu>"), false};
    if (!memo)
        return entry;
    // Runs inside the menu's event loop while the event sent below is still being handled. That is
    // why entry may be captured by reference, and why closing the menu is needed for the function
    // to return.
    QTimer::singleShot(0, memo, [&entry] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        entry.first = QStringLiteral("<no entry>");
        for (QAction *action : menu->actions()) {
            if (action->objectName() == QLatin1String("stopLoggingAction"))
                entry = {action->text(), action->isEnabled()};
        }
        menu->close();
    });
    const QPoint at = memo->viewport()->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, memo->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(memo->viewport(), &event);
    return entry;
}

// Sets up the answer and returns at once, so it comes before the call that opens the dialog.
// Without seen no message box is expected, and one that came up would find nobody to press OK.
void TestLine::answerTheLogDialog(const QString &path, QList<SeenBox> *seen)
{
    whenModalShows([path, seen](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(path);
        if (seen)
            acceptMessageBoxes(seen);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
}

// Triggers the action itself without opening the menu. A dialog it brings up has to be answered by
// a callback set up beforehand.
void TestLine::chooseFromTheMenu(TForm1 &form, const char *action)
{
    auto *entry = form.findChild<QAction *>(QLatin1String(action));
    QVERIFY2(entry, action);
    entry->trigger();
}

// Gives the records without their time stamps, which differ from run to run. A file that cannot be
// opened gives an empty list, so a comparison with expected records fails. Lines without a stamp
// would lose their first 24 characters as well.
QStringList TestLine::logRecords(const QString &path)
{
    QFile file(path);
    QStringList records;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                records << QString::fromUtf8(line.mid(24));
    }
    return records;
}

// A station keeps its record across starts: the choice made in the menu is the log of the next
// start, until Stop Logging; a file that cannot be written leaves the log where it was.
void TestLine::theLogChoiceHoldsUntilStopLogging()
{
    PtyPair line;
    QVERIFY(line.isValid());
    qputenv("KAVEL_COM2", line.slavePath().toLocal8Bit());
    const QString path = m_dir->filePath(QStringLiteral("station.log"));
    {
        auto form = makeForm();
        // With no log running the entry stays in the menu but is disabled, and names no file.
        QCOMPARE(stopLoggingEntry(*form), std::pair(QStringLiteral("Stop Logging"), false));
        answerTheLogDialog(path);
        chooseFromTheMenu(*form, "logToFileAction");
        QCOMPARE(stopLoggingEntry(*form), std::pair(QStringLiteral("Stop Logging to ") + path, true));
        const QString hint = form->findChild<QLabel *>(QStringLiteral("Panel2"))->toolTip();
        QVERIFY2(hint.endsWith(QStringLiteral("\nLogged to ") + path), qPrintable(hint));
        QList<SeenBox> seen;
        // Another file that cannot be written: the log goes on where it was.
        answerTheLogDialog(QStringLiteral("/proc/kavelwin-traffic.log"), &seen);
        chooseFromTheMenu(*form, "logToFileAction");
        QCOMPARE(seen.size(), 1);
        // The failed choice must neither stop the running log nor move it, and the box names the
        // file that stays in use.
        QVERIFY2(seen[0].text.endsWith(QStringLiteral(" The log stays %1.").arg(path)), qPrintable(seen[0].text));
        clickButton(*form, "Button1");
        QVERIFY(line.waitForBytes(2));
    }
    // Only commands are compared, since the records of the line's state are not the matter here.
    // The D1 was clicked after the failed choice, so finding it shows that the old log went on.
    QCOMPARE(logRecords(path).filter(QStringLiteral("sent")), QStringList{QStringLiteral("sent D1")});
    {
        auto form = makeForm();
        // The kept choice is taken up by this call, made after the form exists; the entry then
        // names the file without anyone choosing it again.
        form->resumeLog();
        QCOMPARE(stopLoggingEntry(*form), std::pair(QStringLiteral("Stop Logging to ") + path, true));
        clickButton(*form, "Button2");
        chooseFromTheMenu(*form, "stopLoggingAction");
        QCOMPARE(stopLoggingEntry(*form), std::pair(QStringLiteral("Stop Logging"), false));
        clickButton(*form, "Button1");
        // The pair collects across both forms: D1 from the first, then D2 and D1 from the second,
        // six bytes in all.
        QVERIFY(line.waitForBytes(6));
    }
    // The D1 sent after Stop Logging reached the unit but not the file, so D1 and D2 stand there
    // once each.
    QCOMPARE(logRecords(path).filter(QStringLiteral("sent")), (QStringList{"sent D1", "sent D2"}));
    auto form = makeForm();
    // A third start shows that Stop Logging also forgot the choice, and did not just end the log
    // of that session.
    form->resumeLog();
    QCOMPARE(stopLoggingEntry(*form), std::pair(QStringLiteral("Stop Logging"), false));
}

// With a configuration folder that cannot be made, the log runs for the session, and the user
// hears that the next start will not have it.
void TestLine::aLogChoiceThatCannotBeKeptIsSaid()
{
    // A file stands where the program's folder of settings would be: nobody can make it, root
    // included.
    const QString blocked = m_config->filePath(QStringLiteral("kavelwin"));
    // Also true when the folder does not exist yet, so this holds whatever the earlier tests left
    // behind.
    QVERIFY(QDir(blocked).removeRecursively());
    QFile blocker(blocked);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Declared before the form and so run after it is destroyed. The file has to go, or the tests
    // that follow could not store any settings.
    const auto unblock = qScopeGuard([&] { QFile::remove(blocked); });
    auto form = makeForm();
    const QString path = m_dir->filePath(QStringLiteral("station.log"));
    QList<SeenBox> seen;
    answerTheLogDialog(path, &seen);
    chooseFromTheMenu(*form, "logToFileAction");
    QCOMPARE(seen.size(), 1);
    // The message has to name the blocked folder as well as the log, so the user can see what to
    // put right.
    QVERIFY2(seen[0].text.startsWith(QStringLiteral("The log goes to %1 now, but only until the program ends: ").arg(path))
                 && seen[0].text.contains(blocked),
             qPrintable(seen[0].text));
    QCOMPARE(stopLoggingEntry(*form), std::pair(QStringLiteral("Stop Logging to ") + path, true));
}

// A log that takes nothing (a full disk) says so where the user looks: the monitor's menu with
// what it lost, and the hint of the port's notice.
void TestLine::theMenuAndTheHintSayWhatTheLogLoses()
{
    // On Linux this device can be opened for writing, but each write fails as if the disk were
    // full.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");
    PtyPair line;
    QVERIFY(line.isValid());
    qputenv("KAVEL_COM2", line.slavePath().toLocal8Bit());
    auto form = makeForm();
    auto *panel = form->findChild<QLabel *>(QStringLiteral("Panel2"));
    QVERIFY(panel);
    // Starting the log succeeds because opening does; the loss shows only once records are
    // written.
    QVERIFY(form->startLog(QStringLiteral("/dev/full")));
    clickButton(*form, "Button1");
    clickButton(*form, "Button2");
    // Both commands reach the unit, two bytes each, although neither could be logged.
    QVERIFY(line.waitForBytes(4));
    // Three records are lost: the state of the line, written when the log starts, and the two
    // commands.
    QCOMPARE(stopLoggingEntry(*form),
             std::pair(QStringLiteral("Stop Logging to /dev/full (3 records lost: No space left on device)"), true));
    QVERIFY2(panel->toolTip().endsWith(QStringLiteral("\nThe log /dev/full loses records: No space left on device")),
             qPrintable(panel->toolTip()));
    chooseFromTheMenu(*form, "stopLoggingAction");
    // Once the log is stopped its trouble is no longer of interest, so the hint drops it.
    QVERIFY2(!panel->toolTip().contains(QStringLiteral("/dev/full")), qPrintable(panel->toolTip()));
}

// Chosen from the monitor's menu in the folder S1 to S6 read, named after the first of their
// files that is free, and shown while it runs: the file in the title, its size in the menu.
void TestLine::aRecordingShowsInTheTitleAndTheMenu()
{
    PtyPair line;
    QVERIFY(line.isValid());
    qputenv("KAVEL_COM2", line.slavePath().toLocal8Bit());
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // The current folder belongs to the whole process. It is put back before cleanup deletes the
    // scratch folder, and later tests that work out relative paths depend on it.
    const auto back = qScopeGuard([&before] { QDir::setCurrent(before); });
    {
        // An empty file is enough to take the first name, so the dialog should propose KAVEL2.IMG.
        QFile taken(m_dir->filePath(QStringLiteral("KAVEL1.IMG")));
        QVERIFY(taken.open(QIODevice::WriteOnly));
    }
    auto form = makeForm();
    const QString openNotice = notice(*form);
    auto *memo = form->findChild<QWidget *>("Memo1");
    QVERIFY(memo);
    auto *record = memo->findChild<QAction *>("recordAction");
    auto *stop = memo->findChild<QAction *>("stopRecordingAction");
    QVERIFY(record && stop);
    // Unlike Stop Logging, which is merely disabled, this entry is hidden while nothing is being
    // recorded.
    QVERIFY(!stop->isVisible());

    QString offered;
    const QString path = m_dir->filePath(QStringLiteral("KAVEL2.IMG"));
    whenModalShows([&offered, &path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        // Read before the path is selected, since it is the dialog's own proposal that is tested;
        // with no proposal it stays null.
        offered = dialog->selectedFiles().value(0);
        dialog->selectFile(path);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    record->trigger();
    QTRY_VERIFY(!offered.isNull());
    QCOMPARE(QFileInfo(offered).absoluteFilePath(), QFileInfo(path).absoluteFilePath());
    QCOMPARE(notice(*form), openNotice + QStringLiteral(", recording to ") + path);
    QVERIFY(stop->isVisible());
    QCOMPARE(stop->text(), QStringLiteral("Stop Recording (0 bytes)"));

    clickButton(*form, "Button1");
    QVERIFY(line.waitForBytes(2));
    // What the program sends counts toward the size, so D1 makes it two bytes, and the entry's
    // text follows while the recording runs.
    QCOMPARE(stop->text(), QStringLiteral("Stop Recording (2 bytes)"));
    stop->trigger();
    QVERIFY(!stop->isVisible());
    QCOMPARE(notice(*form), openNotice);
    QFile recorded(path);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    // The recording holds the bare bytes of the line, without the stamps and words that the log
    // adds.
    QCOMPARE(recorded.readAll(), QByteArray("D1"));
    recorded.close();

    // One whose file goes ends by itself, and the title keeps saying so until the next.
    QVERIFY(form->startRecording(path));
    QCOMPARE(notice(*form), openNotice + QStringLiteral(", recording to ") + path);
    // A box may come up when the recording is lost, and nobody is there to answer it, so it is
    // closed.
    whenModalShows([](QWidget *modal) { modal->close(); });
    QVERIFY(QFile::remove(path));
    // The file was removed while the recording had it in use. The next command gives it something
    // to record, and the loss is then waited for rather than expected at once.
    clickButton(*form, "Button2");
    QTRY_COMPARE(notice(*form), openNotice + QStringLiteral(", recording to %1 lost").arg(path));
    QVERIFY(!stop->isVisible());
    // The same path may be used again after the loss, and the title goes back from lost to
    // recording.
    QVERIFY(form->startRecording(path));
    QCOMPARE(notice(*form), openNotice + QStringLiteral(", recording to ") + path);
}

// Makes the QApplication that the widgets need and runs the tests. The class with Q_OBJECT is
// defined in a source file, so the code moc makes for it has to be included after it.
QTEST_MAIN(TestLine)
#include "tst_line.moc"
