/*
 * Runs the main window against two kinds of port: a pseudo-terminal, where what it sends can be
 * read back, and a path that does not exist. Each test sets KAVEL_COM2 before it makes the form,
 * so the setting is in place when the form is constructed. The instance key carries the process
 * id, so test programs running side by side get different keys.
 */
#include "Kavelwin.h"
#include "Modal.h"
#include "PtyPair.h"

#include "Comm.h"

#include <QElapsedTimer>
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
        QVERIFY(!form.Comm1->errorFlag());
        pty.waitForQuiet(200);
    }
    // Read after the form is destroyed, so bytes sent while closing count too.
    pty.waitForQuiet(100);
    QCOMPARE(pty.receivedBytes(), QByteArray());
}

void TestForm::showsAHandlerErrorAndGoesOn()
{
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1 form(platform());
    form.show();
    QList<SeenBox> seen;
    acceptMessageBoxes(&seen);
    bool after = false;
    form.runHandler([] { throw std::runtime_error("File not found"); });
    form.runHandler([&] { after = true; });
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].title, QStringLiteral("KAVEL  Win manager"));
    QCOMPARE(seen[0].text, QStringLiteral("File not found."));
    QCOMPARE(seen[0].icon, QMessageBox::Critical);
    QVERIFY(after);
}

void TestForm::closingThroughTheFrameEndsLikeQuit()
{
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1 form(platform());
    form.show();
    bool sendReturned = false;
    QTimer::singleShot(0, &form, [&] {
        form.CommandBuffer = QByteArray(10, 'c');
        form.Poslji1(nullptr);
        sendReturned = true;
    });
    // Timed to fall while the ten bytes are going out, so the close meets a send still under way.
    QTimer::singleShot(30, &form, [&] { form.close(); });
    // A loop that never ends would hang the test; this ends it with 99, which fails the comparison
    // with 0.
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
    QVERIFY(form.Comm1->errorFlag());
    form.CommandBuffer = "D1";
    QElapsedTimer clock;
    clock.start();
    form.Poslji1(nullptr);
    QVERIFY(clock.elapsed() >= 20); // the pauses are still made
}

QTEST_MAIN(TestForm)
#include "tst_form.moc"
