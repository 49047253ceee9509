// SPDX-License-Identifier: GPL-3.0-or-later
// "Reconnect Now" in the real window: a line that is down and tried again by itself is tried
// once at once from the monitor's menu, reached with the keyboard, and the waits after that try
// start from the shortest again.
#include "Kavelwin.h"
#include "ProcessTable.h"
#include "PtyPair.h"

#include "Comm.h"
#include "Reconnect.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Bounds a failing test only.
constexpr int kPatience = 60000;

enum class Kind { Site, DeviceServer };

// This process's children that still run (not merely wait to be reaped), by number; with
// zombies, those not reaped yet as well.
std::set<pid_t> liveChildren(const QByteArray &name = {}, bool zombies = false)
{
    std::set<pid_t> found;
    for (const auto &[pid, entry] : allProcesses())
        if (entry.parent == ::getpid() && (zombies || !entry.isZombie()) && (name.isEmpty() || entry.name == name))
            found.insert(pid);
    return found;
}

// A device server that takes each connection and drops it at once, as one busy with another
// client does; it counts the connections it took.
class DroppingServer : public QObject
{
public:
    DroppingServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0
            || ::listen(m_listener, 8) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        auto *notifier = new QSocketNotifier(m_listener, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            int client;
            while ((client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                ++m_taken;
                ::close(client);
            }
        });
    }
    ~DroppingServer() override
    {
        if (m_listener >= 0)
            ::close(m_listener);
    }

    int port() const { return m_port; }
    int taken() const { return m_taken; }

    // Whether a connection of the client's to this port is still open or being made.
    bool clientConnected() const
    {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return true;
        const QByteArray remote = "0100007F:" + QByteArray::number(m_port, 16).toUpper().rightJustified(4, '0');
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // ESTABLISHED, SYN_SENT, CLOSE_WAIT: the client has not let go yet.
            if (fields.size() > 3 && fields[2] == remote
                && (fields[3] == "01" || fields[3] == "02" || fields[3] == "08"))
                return true;
        }
        return false;
    }

private:
    int m_listener = -1;
    int m_port = 0;
    int m_taken = 0;
};
} // namespace

Q_DECLARE_METATYPE(Kind)

class TestReconnect : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void reconnectNowIsOfferedOnlyWhileTheLineIsTriedAgain_data();
    void reconnectNowIsOfferedOnlyWhileTheLineIsTriedAgain();
    void reconnectNowTriesAtOnceAndTheWaitsStartOver_data();
    void reconnectNowTriesAtOnceAndTheWaitsStartOver();
    void reconnectNowOpensADeviceLookedForAtOnce();

private:
    std::unique_ptr<TForm1> makeForm(const QString &port);
    // Opens the monitor's menu as the keyboard does (the menu key) and hands it to act while
    // it is shown; false when no menu came.
    static bool withKeyboardMenu(TForm1 &form, const std::function<void(QMenu *)> &act);
    static QAction *reconnectEntry(QMenu *menu);

    // The tries the line has had so far, and whether one is under way.
    int tries() const;
    bool tryUnderWay() const;

    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DroppingServer> m_server;
    QString m_triesFile;
};

void TestReconnect::initTestCase()
{
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
}

void TestReconnect::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qunsetenv("KAVEL_COM2");
    QSettings(QStringLiteral("kavelwin"), QStringLiteral("kavelwin")).clear();
    m_triesFile = m_dir->filePath(QStringLiteral("tries"));
}

void TestReconnect::cleanup()
{
    qunsetenv("KAVEL_SSH_COMMAND");
    m_server.reset();
    QSettings(QStringLiteral("kavelwin"), QStringLiteral("kavelwin")).clear();
    m_dir.reset();
    QVERIFY2(liveChildren().empty(), "a process the window started outlived it");
}

std::unique_ptr<TForm1> TestReconnect::makeForm(const QString &port)
{
    TForm1::Platform platform;
    platform.instanceKey = QStringLiteral("tst_reconnect-%1").arg(QCoreApplication::applicationPid());
    platform.port = port;
    // As the program's window does: it goes on while the line connects.
    platform.line = LineOptions{{}, true};
    auto form = std::make_unique<TForm1>(std::move(platform));
    form->show();
    return form;
}

bool TestReconnect::withKeyboardMenu(TForm1 &form, const std::function<void(QMenu *)> &act)
{
    auto *monitor = form.findChild<QAbstractScrollArea *>("Memo1");
    if (!monitor)
        return false;
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form))
        return false;
    monitor->setFocus();
    bool shown = false;
    QTimer::singleShot(0, monitor, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        shown = true;
        act(menu);
        if (menu->isVisible())
            menu->close();
    });
    // The menu key, as the window system hands it to the focused monitor.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), monitor->viewport()->mapToGlobal(QPoint()));
    QCoreApplication::sendEvent(monitor, &key);
    return shown;
}

QAction *TestReconnect::reconnectEntry(QMenu *menu)
{
    for (QAction *action : menu->actions())
        if (action->objectName() == u"reconnectAction" && action->isVisible())
            return action;
    return nullptr;
}

int TestReconnect::tries() const
{
    if (m_server)
        return m_server->taken();
    QFile file(m_triesFile);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

bool TestReconnect::tryUnderWay() const
{
    if (m_server)
        return m_server->clientConnected();
    // Until it is reaped, the window has not heard that the try ended.
    return !liveChildren("sh", true).empty();
}

void TestReconnect::reconnectNowIsOfferedOnlyWhileTheLineIsTriedAgain_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("sshCommand");
    QTest::addColumn<bool>("offered");
    const QString fails = QStringLiteral("exit 255; :");
    QTest::newRow("an open device") << "{pty}" << fails << false;
    QTest::newRow("a device looked for at its path") << "{dir}/no-such-tty" << fails << true;
    QTest::newRow("a site that fails") << "ssh://hill-site/dev/ttyUSB0" << fails << true;
    // Its try is under way.
    QTest::newRow("a site that is connecting") << "ssh://hill-site/dev/ttyUSB0" << "exec sleep 300; :" << false;
    // Wrong at every try: only the user can mend it, and nothing is tried again.
    QTest::newRow("a malformed address") << "ssh://.hill-site/dev/ttyUSB0" << fails << false;
}

void TestReconnect::reconnectNowIsOfferedOnlyWhileTheLineIsTriedAgain()
{
    QFETCH(QString, port);
    QFETCH(QString, sshCommand);
    QFETCH(bool, offered);
    PtyPair pty;
    QVERIFY(pty.isValid());
    port.replace(QStringLiteral("{pty}"), pty.slavePath()).replace(QStringLiteral("{dir}"), m_dir->path());
    qputenv("KAVEL_SSH_COMMAND", sshCommand.toLocal8Bit());
    auto form = makeForm(port);
    auto *comm = form->findChild<TComm *>("Comm1");
    QVERIFY(comm);
    if (sshCommand.contains(QStringLiteral("sleep")))
        QTRY_VERIFY_WITH_TIMEOUT(!liveChildren("sleep").empty(), kPatience);
    else
        QTRY_VERIFY_WITH_TIMEOUT(comm->lineState() != TComm::LineState::Connecting, kPatience);

    bool seen = false;
    QString name;
    QVERIFY(withKeyboardMenu(*form, [&](QMenu *menu) {
        QAction *entry = reconnectEntry(menu);
        seen = entry != nullptr;
        if (!entry)
            return;
        // What a screen reader says of the entry.
        QAccessibleInterface *items = QAccessible::queryAccessibleInterface(menu);
        for (int i = 0; items && i < items->childCount(); ++i) {
            QAccessibleInterface *item = items->child(i);
            if (item && item->text(QAccessible::Name).contains(QStringLiteral("Reconnect")))
                name = item->text(QAccessible::Name);
        }
    }));
    QCOMPARE(seen, offered);
    if (offered) {
        QCOMPARE(name, QStringLiteral("Reconnect Now"));
        QCOMPARE(comm->canReconnectNow(), true);
    }
    if (port.startsWith(QStringLiteral("ssh://")) && comm->lineState() != TComm::LineState::Connecting) {
        const QString hint = form->findChild<QLabel *>("Panel2")->toolTip();
        QCOMPARE(hint.contains(QStringLiteral("Reconnect Now")), offered);
    }
    form.reset();
}

void TestReconnect::reconnectNowTriesAtOnceAndTheWaitsStartOver_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("a site whose ssh fails") << Kind::Site;
    QTest::newRow("a device server that drops every client") << Kind::DeviceServer;
}

void TestReconnect::reconnectNowTriesAtOnceAndTheWaitsStartOver()
{
    QFETCH(Kind, kind);
    QString port;
    if (kind == Kind::Site) {
        // Each try leaves a line, then fails as an ssh that cannot connect does.
        qputenv("KAVEL_SSH_COMMAND", QStringLiteral("echo $$ >>'%1'; exit 255; :").arg(m_triesFile).toLocal8Bit());
        port = QStringLiteral("ssh://hill-site/dev/ttyUSB0");
    } else {
        m_server = std::make_unique<DroppingServer>();
        QVERIFY(m_server->port() > 0);
        port = QStringLiteral("tcp://127.0.0.1:%1").arg(m_server->port());
    }
    auto form = makeForm(port);
    // Four failures: the back-off now waits its fourth step before the next try.
    constexpr int kFailures = 4;
    QTRY_VERIFY_WITH_TIMEOUT(tries() >= kFailures && !tryUnderWay(), kPatience);
    // The news of the try's end, queued behind its end, is taken before the menu opens.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(tries(), kFailures);
    const auto longWait = Reconnect::wait(kFailures);
    QVERIFY(longWait > 4 * Reconnect::kFirstWait);

    // Chosen with the keyboard: the menu key, up to the last entry, Return.
    bool chosen = false;
    bool startedInTheKeyPress = false;
    QElapsedTimer sinceChosen;
    QVERIFY(withKeyboardMenu(*form, [&](QMenu *menu) {
        QTest::keyClick(menu, Qt::Key_Up);
        if (menu->activeAction() != reconnectEntry(menu) || !reconnectEntry(menu))
            return;
        // Zombies too: a try that failed at once is not reaped before events run again.
        const std::set<pid_t> before = liveChildren({}, true);
        sinceChosen.start();
        QTest::keyClick(menu, Qt::Key_Return);
        chosen = true;
        // A try that a timer would start could not have started yet: no event ran meanwhile.
        if (kind == Kind::Site)
            startedInTheKeyPress = liveChildren({}, true) != before;
    }));
    QVERIFY(chosen);
    if (kind == Kind::Site)
        QVERIFY2(startedInTheKeyPress, "no ssh was started by the key press");

    // The try at once, then its failure, then the next try a first step after it: each before
    // the back-off as it stood would have made its next try at all.
    bool oldScheduleDue = false;
    QTimer oldSchedule;
    oldSchedule.setSingleShot(true);
    oldSchedule.setTimerType(Qt::PreciseTimer);
    connect(&oldSchedule, &QTimer::timeout, this, [&] { oldScheduleDue = true; });
    oldSchedule.start(longWait);
    QDeadlineTimer patience(kPatience);
    while (tries() < kFailures + 2 && !oldScheduleDue && !patience.hasExpired())
        QTest::qWait(10);
    const qint64 tookMs = sinceChosen.elapsed();
    QVERIFY2(tries() >= kFailures + 1, "no try followed Reconnect Now");
    QVERIFY2(tries() >= kFailures + 2 && !oldScheduleDue,
             qPrintable(QStringLiteral("after the try of Reconnect Now failed, the next came only after %1 ms, not "
                                       "the first step's wait")
                            .arg(tookMs)));
    // One try, then a wait of the first step: never a try on the heels of another.
    QVERIFY2(tookMs >= Reconnect::kFirstWait.count(), qPrintable(QString::number(tookMs)));
    QTRY_VERIFY_WITH_TIMEOUT(!tryUnderWay(), kPatience);
    form.reset();
}

// A device looked for at its path is opened by the entry itself, not by the next look.
void TestReconnect::reconnectNowOpensADeviceLookedForAtOnce()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    const QString path = m_dir->filePath(QStringLiteral("ttyKAVEL"));
    auto form = makeForm(path);
    auto *comm = form->findChild<TComm *>("Comm1");
    QVERIFY(comm);
    QCOMPARE(comm->lineState(), TComm::LineState::NotFound);
    bool openInTheKeyPress = false;
    QVERIFY(withKeyboardMenu(*form, [&](QMenu *menu) {
        QTest::keyClick(menu, Qt::Key_Up);
        if (menu->activeAction() != reconnectEntry(menu) || !reconnectEntry(menu))
            return;
        // The device appears, and no event runs before the entry is chosen.
        if (!QFile::link(pty.slavePath(), path))
            return;
        QTest::keyClick(menu, Qt::Key_Return);
        openInTheKeyPress = comm->lineState() == TComm::LineState::Open;
    }));
    QVERIFY(openInTheKeyPress);
    QVERIFY(!comm->canReconnectNow());
    form->findChild<QAbstractButton *>("Button1")->click();
    QVERIFY(pty.waitForBytes(2));
    QCOMPARE(pty.receivedBytes(), QByteArray("D1"));
    form.reset();
}

QTEST_MAIN(TestReconnect)
#include "tst_reconnect.moc"
