// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kavelwin.h"
#include "Modal.h"
#include "PtyPair.h"

#include "Comm.h"

#include "WriteStamps.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <memory>
#include <stdexcept>

class TestForm : public QObject
{
    Q_OBJECT

private slots:
    void sendsNothingAtStartOrEnd();
    void showsAHandlerErrorAndGoesOn();
    void closingThroughTheFrameEndsLikeQuit();
    void runsWithoutItsPort();
    void quitDuringASendLetsEveryByteGoOut();
    void survivesTenThousandQueuedClicks();

private:
    static TForm1::Platform platform()
    {
        TForm1::Platform p;
        p.instanceKey = QStringLiteral("tst_form-%1").arg(QCoreApplication::applicationPid());
        return p;
    }
};

void TestForm::sendsNothingAtStartOrEnd()
{
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    {
        TForm1 form(platform());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(!form.findChild<TComm *>("Comm1")->errorFlag());
        pty.waitForQuiet(200);
    }
    pty.waitForQuiet(100);
    QCOMPARE(pty.receivedBytes(), QByteArray());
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
        acceptMessageBoxes(&seen);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    form.findChild<QPushButton *>("Button21")->click();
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
    form.findChild<QLineEdit *>("Edit23")->setText(QString(9, u'c'));
    QTimer::singleShot(0, &form, [&] {
        form.findChild<QPushButton *>("Button60")->click();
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
    const QString text(28, u'q');
    form.findChild<QLineEdit *>("Edit23")->setText(text);
    bool sendReturned = false;
    QTimer::singleShot(0, &form, [&] {
        form.findChild<QPushButton *>("Button60")->click();
        sendReturned = true;
    });
    WriteStamps::afterWrites(&form, 5, [&] { form.findChild<QPushButton *>("Button20")->click(); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); }); // a hang fails, not blocks

    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(sendReturned);
    QVERIFY(form.isVisible());
    const QByteArray command = text.toLatin1() + '\r';
    QCOMPARE(WriteStamps::bytes(), command);
    QVERIFY(pty.waitForBytes(command.size()));
    QCOMPARE(pty.receivedBytes(), command);
    WriteStamps::stop();
}

void TestForm::survivesTenThousandQueuedClicks()
{
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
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
    QVERIFY(all.size() < 2 * clicks);
    QCOMPARE(all, QByteArray("D1").repeated(all.size() / 2));
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    form.reset();
    WriteStamps::stop();
}

QTEST_MAIN(TestForm)
#include "tst_form.moc"
