// SPDX-License-Identifier: GPL-3.0-or-later
// The real window on a pseudo-terminal whose far end floods blanks, as a noisy line does: the
// monitor must keep up so cheaply that a click still goes out at once.

#include "Kavelwin.h"
#include "MonitorMemo.h"
#include "PtyPair.h"

#include "Comm.h"

#include <QPushButton>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace {

// Far more than a line at 9600 baud brings, and more again than a two-byte command takes to
// go out at 10 ms a byte: the flood may add only a small share of this during the click.
constexpr qsizetype kFloodChunk = 16;
constexpr std::chrono::milliseconds kFloodPause{1};
constexpr qsizetype kMostFloodDuringClick = 4096;

// Writes blanks into the far end until stopped, counting what it wrote.
class Flood
{
public:
    Flood(int fd, char blank)
        : m_thread([this, fd, blank] { run(fd, blank); })
    {
    }
    ~Flood() { stop(); }
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run(int fd, char blank)
    {
        const QByteArray chunk(kFloodChunk, blank);
        while (!m_stop) {
            // A line nobody reads fills up, and a writer blocked there could not be stopped.
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 10) <= 0)
                continue;
            const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            std::this_thread::sleep_for(kFloodPause);
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestMonitorFlood : public QObject
{
    Q_OBJECT

private slots:
    void sendsAClickDuringABlankFlood_data();
    void sendsAClickDuringABlankFlood();
};

void TestMonitorFlood::sendsAClickDuringABlankFlood_data()
{
    QTest::addColumn<char>("blank");
    QTest::newRow("spaces") << ' ';
    QTest::newRow("tabs") << '\t';
}

void TestMonitorFlood::sendsAClickDuringABlankFlood()
{
    QFETCH(char, blank);
    PtyPair pty;
    QVERIFY(pty.isValid());
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    TForm1::Platform platform;
    platform.instanceKey = QStringLiteral("tst_monitorflood-%1").arg(QCoreApplication::applicationPid());
    TForm1 form(platform);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *memo = form.findChild<MonitorMemo *>(QStringLiteral("Memo1"));
    auto *button = form.findChild<QPushButton *>(QStringLiteral("Button1"));
    QVERIFY(memo && button);
    QVERIFY2(form.findChild<TComm *>(QStringLiteral("Comm1"))->isOpen(), "the line did not open");
    // The flood has been going on for a while: megabytes of one line of blanks, with room left
    // below the bound so that no trim shifts the count.
    memo->setPlainText(QString(MonitorMemo::kMaxHeldChars / 2, QLatin1Char(blank)));
    QCoreApplication::processEvents();

    Flood flood(pty.masterFd(), blank);
    const qsizetype start = memo->textLength();
    QTRY_VERIFY_WITH_TIMEOUT(memo->textLength() > start + 4096, 30000);

    // The click waits its turn behind the flood like a user's would.
    const qsizetype before = memo->textLength();
    qsizetype after = -1;
    QMetaObject::invokeMethod(
        button,
        [&] {
            button->click();
            after = memo->textLength();
        },
        Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(after >= 0, 60000);
    flood.stop();

    QVERIFY(pty.waitForBytes(2));
    QCOMPARE(pty.receivedBytes(), QByteArray("D1"));
    const qsizetype takenIn = after - before;
    QVERIFY2(takenIn >= 0 && takenIn < kMostFloodDuringClick,
             qPrintable(QStringLiteral("%1 flood bytes taken in while the click went out").arg(takenIn)));
}

QTEST_MAIN(TestMonitorFlood)
#include "tst_monitorflood.moc"
