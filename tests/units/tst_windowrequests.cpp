// SPDX-License-Identifier: GPL-3.0-or-later
// What the window does for its non-visual components: come forward for a later start, show the
// sound player's warning.
#include "Kavelwin.h"
#include "PtyPair.h"
#include "SecondStart.h"

#include "Justone.h"
#include "SoundFX.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

// Starts a real form for each test on its own pseudo-terminal and under its own instance key, then
// checks how the window answers two of its components. Two tests make a second start with the same
// key, wait for JustOne1 to signal, and look at window state, visibility and leftover environment
// variables. The last one lets SoundFX1 fail on a sound name and reads the box that appears. The
// tests share only the fixture that init builds and cleanup takes down, so none depends on
// another's window.
class TestWindowRequests : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void laterStartBringsTheWindowForward_data();
    void laterStartBringsTheWindowForward();
    void activationTokenDoesNotStayBehind();
    void soundWarningIsAModalBoxWithOneOk();

private:
    // Asks the form's instance to come forward the way a real second start does.

    QString m_key;
    // Declared before m_form, so that the form is also destroyed first if cleanup has not reset
    // them.
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<TForm1> m_form;
};

void TestWindowRequests::init()
{
    // The pair must exist and its path must be in KAVEL_COM2 before the form is constructed below.
    m_pty = std::make_unique<PtyPair>();
    QVERIFY(m_pty->isValid());
    qputenv("KAVEL_COM2", m_pty->slavePath().toLocal8Bit());
    // Tokens inherited from the desktop that launched the test run would otherwise mix with those
    // the tests set and check.
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");
    static int round = 0;
    // The process id keeps parallel runs apart and the counter keeps rows of one run apart, so a
    // second start reaches only this round's form.
    m_key = QStringLiteral("tst_windowrequests-%1-%2").arg(QCoreApplication::applicationPid()).arg(++round);
    TForm1::Platform platform;
    platform.instanceKey = m_key;
    m_form = std::make_unique<TForm1>(std::move(platform));
    QVERIFY(m_form->findChild<TJustOne *>("JustOne1")->isListening());
}

void TestWindowRequests::cleanup()
{
    // The form goes before the terminal it was pointed at.
    m_form.reset();
    m_pty.reset();
}

void TestWindowRequests::laterStartBringsTheWindowForward_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<Qt::WindowStates>("after");
    QTest::addColumn<bool>("visibleAfter");

    QTest::newRow("normal window is raised") << QStringLiteral("normal") << Qt::WindowStates() << true;
    QTest::newRow("minimised window is restored") << QStringLiteral("minimised") << Qt::WindowStates() << true;
    QTest::newRow("minimised maximised window comes back maximised")
        << QStringLiteral("maximised, minimised") << Qt::WindowStates(Qt::WindowMaximized) << true;
    // "hidden" matches no branch in the test, so the window is never shown and must still be
    // invisible afterwards.
    QTest::newRow("window not shown yet stays for its own show") << QStringLiteral("hidden") << Qt::WindowStates()
                                                                 << false;
}

void TestWindowRequests::laterStartBringsTheWindowForward()
{
    QFETCH(QString, before);
    QFETCH(Qt::WindowStates, after);
    QFETCH(bool, visibleAfter);

    TForm1 &window = *m_form;
    if (before == QLatin1String("normal")) {
        window.show();
    } else if (before == QLatin1String("minimised")) {
        window.show();
        window.showMinimized();
    } else if (before == QLatin1String("maximised, minimised")) {
        window.showMaximized();
        // Adding the flag keeps the maximised one, so the window holds both and must lose only the
        // minimised one.
        window.setWindowState(window.windowState() | Qt::WindowMinimized);
    }
    // A spy records only what is emitted after it is attached, so it comes before the second
    // start.
    QSignalSpy raised(m_form->findChild<TJustOne *>("JustOne1"), &TJustOne::raiseRequested);

    QVERIFY(secondStartEnds(m_key));
    QTRY_COMPARE(raised.count(), 1);
    // Whether the window got the focus is up to the window system, so the active flag is masked
    // out: maximised plus active compares as maximised.
    QCOMPARE(window.windowState() & ~Qt::WindowActive, after);
    QCOMPARE(window.isVisible(), visibleAfter);
}

void TestWindowRequests::activationTokenDoesNotStayBehind()
{
    m_form->show();
    m_form->showMinimized();
    QSignalSpy raised(m_form->findChild<TJustOne *>("JustOne1"), &TJustOne::raiseRequested);

    qputenv("XDG_ACTIVATION_TOKEN", "token-of-the-second-start");
    qputenv("DESKTOP_STARTUP_ID", "launcher_TIME4711");
    QVERIFY(secondStartEnds(m_key));
    // Cleared again at once, so that a variable found set at the end can only have been put there
    // while the form came forward.
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");

    QTRY_COMPARE(raised.count(), 1);
    // Both variables were set; the signal's first argument must carry the XDG one.
    QCOMPARE(raised.at(0).at(0).toByteArray(), QByteArray("token-of-the-second-start"));
    QVERIFY(!m_form->isMinimized());
    // The token was good for that one activation and does not stay behind.
    QVERIFY(!qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"));
    QVERIFY(!qEnvironmentVariableIsSet("DESKTOP_STARTUP_ID"));
}

void TestWindowRequests::soundWarningIsAModalBoxWithOneOk()
{
    // The form's own player and the box it was given: look at it while it is up, then close it.
    m_form->show();
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = -1;
    bool sawBox = false;
    // The modal box runs its own event loop inside playSoundName, and this queued call runs in
    // that loop. It must be queued first, since playSoundName returns only once the box is closed.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        sawBox = true;
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = int(box->buttons().size());
        // Ends the box's loop; without the click the test would hang.
        box->button(QMessageBox::Ok)->click();
    });
    m_form->findChild<TSoundFX *>("SoundFX1")->playSoundName(QStringLiteral("BURP"));

    QVERIFY(sawBox);
    QCOMPARE(caption, QStringLiteral("Error - Invalid Sound"));
    QCOMPARE(text, QStringLiteral("BURP"));
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, 1);
}

QTEST_MAIN(TestWindowRequests)

#include "tst_windowrequests.moc"
