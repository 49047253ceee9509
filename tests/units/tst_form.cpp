// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kavelwin.h"
#include "Modal.h"
#include "PtyPair.h"

#include "Comm.h"

#include "WriteStamps.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <stdexcept>

// Drives a whole TForm1 from outside: finds widgets by object name, clicks, types or closes, then
// looks at the window or at the bytes sent. KAVEL_COM2 names the port and is set before the form
// is built; it is either one end of a PtyPair, whose other end collects the bytes, or a path that
// cannot be opened. Tests that run the event loop post their clicks first, since a send waits
// between its bytes and other events are handled meanwhile. Their last timer exits with 99, so a
// hang fails the comparison with 0.
class TestForm : public QObject
{
    Q_OBJECT

private slots:
    void sendsNothingAtStartOrEnd();
    void firstSpaceAtStartPressesP1();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void isListedUnderTheApplicationTitle();
    void showsAHandlerErrorAndGoesOn();
    void closingThroughTheFrameEndsLikeQuit();
    void runsWithoutItsPort();
    void quitDuringASendLetsEveryByteGoOut();
    void survivesTenThousandQueuedClicks();

private:
    static TForm1::Platform platform()
    {
        TForm1::Platform p;
        // The process id gives each test process its own key, so two runs at the same time do not
        // share one.
        p.instanceKey = QStringLiteral("tst_form-%1").arg(QCoreApplication::applicationPid());
        return p;
    }
};

void TestForm::sendsNothingAtStartOrEnd()
{
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    {
        // The inner scope destroys the form while the pty is still open, so bytes sent by its
        // destruction would be caught as well.
        TForm1 form(platform());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(!form.findChild<TComm *>("Comm1")->errorFlag());
        pty.waitForQuiet(200);
    }
    pty.waitForQuiet(100);
    QCOMPARE(pty.receivedBytes(), QByteArray());
}

void TestForm::firstSpaceAtStartPressesP1()
{
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    TForm1 form(platform());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused);
    QCOMPARE(focused->objectName(), QStringLiteral("Button1"));
    // Space presses on its release, as a mouse button does.
    QTest::keyClick(focused, Qt::Key_Space);
    QVERIFY(pty.waitForBytes(2));
    pty.waitForQuiet(100);
    // Exactly "D1": the quiet time before this would let a second press or stray bytes show up.
    QCOMPARE(pty.receivedBytes(), QByteArray("D1"));
}

void TestForm::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("Return on P1") << "Button1" << int(Qt::Key_Return) << Qt::KeyboardModifiers() << QByteArray("D1");
    // Qt delivers the keypad's Enter with KeypadModifier set, so that modifier must not block the
    // press, while Shift and Ctrl must.
    QTest::newRow("keypad Enter on P1") << "Button1" << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                         << QByteArray("D1");
    QTest::newRow("Return on P2") << "Button2" << int(Qt::Key_Return) << Qt::KeyboardModifiers() << QByteArray("D2");
    QTest::newRow("Return on a button of a page") << "Button27" << int(Qt::Key_Return) << Qt::KeyboardModifiers()
                                     << QByteArray("E");
    QTest::newRow("Shift+Return is no press") << "Button1" << int(Qt::Key_Return)
                                               << Qt::KeyboardModifiers(Qt::ShiftModifier) << QByteArray();
    QTest::newRow("Ctrl+Enter is no press") << "Button1" << int(Qt::Key_Enter)
                                             << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::KeypadModifier)
                                             << QByteArray();
}

void TestForm::enterPressesTheFocusedButton()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QByteArray, sent);

    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    TForm1 form(platform());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    auto *target = form.findChild<QPushButton *>(button);
    QVERIFY(target);
    target->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), target);
    int clicks = 0;
    connect(target, &QPushButton::clicked, &form, [&clicks] { ++clicks; });
    QTest::keyPress(target, Qt::Key(key), modifiers);
    // A held key repeats its press; the command goes out once.
    QKeyEvent repeat(QEvent::KeyPress, key, modifiers, QString(), true);
    QApplication::sendEvent(target, &repeat);
    QTest::keyRelease(target, Qt::Key(key), modifiers);
    // Clicks are counted as well as bytes, so a press that sent nothing and a click that should
    // not have happened are both noticed.
    QCOMPARE(clicks, sent.isEmpty() ? 0 : 1);
    if (!sent.isEmpty())
        QVERIFY(pty.waitForBytes(sent.size()));
    pty.waitForQuiet(100);
    QCOMPARE(pty.receivedBytes(), sent);
}

void TestForm::isListedUnderTheApplicationTitle()
{
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1 form(platform());
    form.show();
    QCOMPARE(form.windowIconText(), QStringLiteral("KAVEL  Win manager"));
    QVERIFY2(form.windowTitle().startsWith(QStringLiteral(" KAVELwin   v2.00") + QString(74, u' ')),
             qPrintable(form.windowTitle()));
    QVERIFY(form.windowHandle());
    // The application title belongs in windowIconText only; the native window must not have it in
    // its own title.
    QVERIFY(!form.windowHandle()->title().contains(QStringLiteral("Win manager")));
}

void TestForm::showsAHandlerErrorAndGoesOn()
{
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1 form(platform());
    form.show();
    QList<SeenBox> seen;
    // A device chosen in "Send" is no script: the upload's handler raises its error.
    whenModalShows([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(QStringLiteral("/dev/zero"));
        // This has to be armed before the dialog is accepted, because the error box opens while
        // the click on Button21 is still being handled.
        acceptMessageBoxes(&seen);
        // Queued, so that this function returns before the dialog closes.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    form.findChild<QPushButton *>("Button21")->click();
    // click() comes back only after the dialog and the error box have closed, so the list can be
    // read at once.
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].title, QStringLiteral("KAVEL  Win manager"));
    QCOMPARE(seen[0].text, QStringLiteral("File access denied."));
    QCOMPARE(seen[0].icon, QMessageBox::Critical);
    // The program goes on: the next click is handled.
    auto *box = form.findChild<QCheckBox *>("CheckBox14");
    box->click();
    QCOMPARE(form.findChild<QGroupBox *>("GroupBox1")->isVisible(), box->isChecked());
}

void TestForm::closingThroughTheFrameEndsLikeQuit()
{
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1 form(platform());
    form.show();
    bool sendReturned = false;
    // Nine characters make the send last long enough for the close 30 ms later to arrive while it
    // is under way.
    form.findChild<QLineEdit *>("Edit23")->setText(QString(9, u'c'));
    QTimer::singleShot(0, &form, [&] {
        form.findChild<QPushButton *>("Button60")->click();
        // Set only once click() has returned. Checked after exec(), it shows that the loop did not
        // end with the send still on the stack.
        sendReturned = true;
    });
    QTimer::singleShot(30, &form, [&] { form.close(); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(sendReturned);
    // The frame's close only asks to end; the window goes when the program does.
    QVERIFY(form.isVisible());
}

void TestForm::runsWithoutItsPort()
{
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1 form(platform());
    form.show();
    QVERIFY(form.findChild<TComm *>("Comm1")->errorFlag());
    QElapsedTimer clock;
    clock.start();
    // A port that failed to open must not make a click return early, so the time it takes is
    // measured.
    form.findChild<QPushButton *>("Button1")->click();
    QVERIFY(clock.elapsed() >= 20); // the pauses are still made
}

void TestForm::quitDuringASendLetsEveryByteGoOut()
{
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    TForm1 form(platform());
    form.show();
    QVERIFY(WriteStamps::watch(pty.slavePath()));
    // 28 characters and the CR make 29 bytes, one below the command limit, so the CR is kept and
    // the whole line can be compared.
    const QString text(28, u'q');
    form.findChild<QLineEdit *>("Edit23")->setText(text);
    bool sendReturned = false;
    QTimer::singleShot(0, &form, [&] {
        form.findChild<QPushButton *>("Button60")->click();
        sendReturned = true;
    });
    // The quit comes after the fifth write, with the command still unfinished; the checks below
    // want the rest of it too.
    WriteStamps::afterWrites(&form, 5, [&] { form.findChild<QPushButton *>("Button20")->click(); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); }); // a hang fails, not blocks

    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(sendReturned);
    QVERIFY(form.isVisible());
    const QByteArray command = text.toLatin1() + '\r';
    // The bytes are checked where they were written and again below where the other end received
    // them.
    QCOMPARE(WriteStamps::bytes(), command);
    QVERIFY(pty.waitForBytes(command.size()));
    QCOMPARE(pty.receivedBytes(), command);
    WriteStamps::stop();
}

void TestForm::survivesTenThousandQueuedClicks()
{
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    // Held by pointer so that the form can be destroyed at a chosen point, before the recording
    // stops.
    auto form = std::make_unique<TForm1>(platform());
    form->show();
    QVERIFY(WriteStamps::watch(pty.slavePath()));
    auto *button = form->findChild<QPushButton *>("Button1");
    // Clicks come faster than commands go out: each waits in the event queue, and every
    // one reached while another waits between its bytes would nest one wait deeper.
    constexpr int clicks = 10000;
    for (int i = 0; i < clicks; ++i)
        QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
    // Once many have gone out, far deeper than nesting alone would survive, the window is
    // closed: it ends after the running commands, whole; clicks still waiting are dropped.
    WriteStamps::afterWrites(form.get(), 200, [&] { form->close(); });
    QTimer::singleShot(120000, [] { QCoreApplication::exit(99); });
    QCOMPARE(QCoreApplication::exec(), 0);
    const QByteArray all = WriteStamps::bytes();
    QVERIFY(all.size() >= 200);
    // All the clicks together would send 20000 bytes; fewer show that waiting clicks were dropped
    // at the close.
    QVERIFY(all.size() < 2 * clicks);
    // The division rounds down, so a command cut in half fails here: 401 bytes would be compared
    // with 400.
    QCOMPARE(all, QByteArray("D1").repeated(all.size() / 2));
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    form.reset();
    WriteStamps::stop();
}

// Widgets need a QApplication, which this main creates and the guiless one does not.
QTEST_MAIN(TestForm)
#include "tst_form.moc"
