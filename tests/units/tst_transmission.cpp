// SPDX-License-Identifier: GPL-3.0-or-later
// One outgoing job behind every way something goes to the line: a click, "Send", S1, a shell's
// --send-file and a forwarded request each end as their job's outcome says, told to the user
// the way that entry tells it, and the log has one record per upload with exactly the bytes
// that went out. The window's entries run the real form on a pseudo-terminal; the shells'
// run a line session on one.
#include "Kavelwin.h"
#include "FakeCommDriver.h"
#include "FakeSoundService.h"
#include "Modal.h"
#include "PtyPair.h"
#include "WriteStamps.h"

#include "Comm.h"
#include "CommDriver.h"
#include "Escapes.h"
#include "LineSession.h"
#include "ShellQueue.h"
#include "Sender.h"
#include "ShellRequest.h"
#include "Sleeper.h"
#include "TrafficLog.h"
#include "Transmission.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMetaEnum>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {
// Where the job is handed over.
enum class Entry { Click, Send, S1, SendFile, Forwarded };
// What happens to it on the way: nothing, a byte 26 in its script, the far end hanging up,
// its sender asking it to stop, the user choosing another device for COM2, or a script that
// is not there to be read.
enum class Event { None, ControlZ, HangUp, StopAsked, PortChosen, Unreadable };

// Placeholders in the expected texts, filled in once the line has told how far it got.
struct Known
{
    QString script;   // %1: the script as the log names it
    qint64 written;   // %2: bytes that reached the line
    QString named;    // %3: the script as the entry's user named it
    QString other;    // %4: the device chosen meanwhile
    QString device;   // %5: COM2's device at the start
};

QString filled(QString text, const Known &known, const QByteArray &script)
{
    return text.replace(QLatin1String("%1"), known.script)
        .replace(QLatin1String("%2"), QString::number(known.written))
        .replace(QLatin1String("%B"), QString::number(known.written + 1))
        .replace(QLatin1String("%E"), Escapes::encode(script.first(std::min<qsizetype>(known.written, script.size()))))
        .replace(QLatin1String("%3"), known.named)
        .replace(QLatin1String("%4"), known.other)
        .replace(QLatin1String("%5"), known.device);
}

// "…" in an expected text stands for words the line's driver chooses (why the line went).
bool matches(const QString &actual, const QString &expected)
{
    if (!expected.contains(u'…'))
        return actual == expected;
    const QStringList parts = expected.split(u'…');
    if (!actual.startsWith(parts.first()) || !actual.endsWith(parts.last()))
        return false;
    qsizetype at = parts.first().size();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const qsizetype found = actual.indexOf(parts[i], at);
        if (found < 0)
            return false;
        at = found + parts[i].size();
    }
    return true;
}

QString outcomeText(const Transmission::Outcome &outcome)
{
    const QString end = QString::fromLatin1(QMetaEnum::fromType<Transmission::End>().valueToKey(int(outcome.end)));
    return outcome.notSent.isEmpty() ? end : end + QStringLiteral(": ") + outcome.notSent;
}

// A shell as the queue reaches it.
struct FakeShell
{
    QByteArrayList said;
    bool hungUp = false;

    ShellQueue::Shell reach()
    {
        return {[this](QByteArrayView line) { said.append(line.toByteArray()); }, [this] { hungUp = true; },
                [] { return false; }};
    }
    QString answer() const
    {
        return hungUp && !said.isEmpty() ? QString::fromUtf8(said.last().chopped(1)) : QString();
    }
};
} // namespace

Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(Event)

class TestTransmission : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void everyEntryEndsAsItsJobsOutcomeSays_data();
    void everyEntryEndsAsItsJobsOutcomeSays();
    void whatTheLineNeverConfirmedIsNotSentFromItsFirstByte_data();
    void whatTheLineNeverConfirmedIsNotSentFromItsFirstByte();

private:
    QString logPath() const { return m_dir->filePath(QStringLiteral("line.log")); }
    // The log's records without their stamps; a continuation line keeps its leading spaces.
    QStringList logRecords(const QString &path) const;
    QString writeScript(const QString &name, const QByteArray &bytes) const;
    // Makes event happen once `at` bytes have gone out.
    void arrange(Event event, int at, const std::function<void()> &stop, const std::function<void(const QString &)> &choose);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<PtyPair> m_other;
};

void TestTransmission::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // A chosen device is remembered; these stay in the test's own folder.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("config"))));
    m_pty = std::make_unique<PtyPair>();
    m_other = std::make_unique<PtyPair>();
    QVERIFY(m_pty->isValid() && m_other->isValid());
    qputenv("KAVEL_COM2", m_pty->slavePath().toLocal8Bit());
    QVERIFY(WriteStamps::watch(m_pty->slavePath()));
}

void TestTransmission::cleanup()
{
    WriteStamps::stop();
    m_other.reset();
    m_pty.reset();
    m_dir.reset();
}

QStringList TestTransmission::logRecords(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<unreadable>")};
    QStringList records;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        records.append(line.startsWith(QLatin1Char(' ')) ? line : line.section(QLatin1Char(' '), 2));
    return records.filter(QRegularExpression(QStringLiteral("^(sent|lost|upload|  )")));
}

QString TestTransmission::writeScript(const QString &name, const QByteArray &bytes) const
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

void TestTransmission::arrange(Event event, int at, const std::function<void()> &stop,
                               const std::function<void(const QString &)> &choose)
{
    QObject *context = QCoreApplication::instance();
    switch (event) {
    case Event::None:
    case Event::ControlZ:
    case Event::Unreadable:
        break;
    case Event::HangUp:
        WriteStamps::afterWrites(context, at, [this] { m_pty->closeMaster(); });
        break;
    case Event::StopAsked:
        WriteStamps::afterWrites(context, at, stop);
        break;
    case Event::PortChosen:
        WriteStamps::afterWrites(context, at, [this, choose] { choose(m_other->slavePath()); });
        break;
    }
}

void TestTransmission::everyEntryEndsAsItsJobsOutcomeSays_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<Event>("event");
    QTest::addColumn<QByteArray>("script");
    // Bytes gone out before the event; and a one-byte command another shell sends after as
    // many, empty for none.
    QTest::addColumn<int>("at");
    QTest::addColumn<QByteArray>("between");
    // Whether all of the script (up to its byte 26) reaches the line, or only what went before
    // the event.
    QTest::addColumn<QByteArray>("whole");
    QTest::addColumn<QStringList>("records");
    // What the entry's user is told: the window's box or its end sound, the shell's reply, the
    // job's outcome as --send-file maps it to words.
    QTest::addColumn<QString>("told");

    const QByteArray long40(40, 'g');
    const QByteArray withEnd("L1\r\nD1\x1a" "D2", 9);
    const QStringList complete{QStringLiteral("upload %1: complete, 6 bytes"), QStringLiteral("  L1\\r\\nD1")};
    const QStringList atEnd{QStringLiteral("upload %1: stopped at the byte 26 (Ctrl-Z), 6 bytes"),
                            QStringLiteral("  L1\\r\\nD1")};
    const QStringList gone{QStringLiteral("upload %1: stopped at byte %B because the line went away, %2 bytes"),
                           QStringLiteral("  %E")};
    const QStringList stopped{QStringLiteral("upload %1: stopped by request at byte %B, %2 bytes"), QStringLiteral("  %E")};
    const QString moveBox = QStringLiteral("The upload of %3 stopped after %2 of 40 bytes: COM2 moved from %5 to %4.");

    // A click is one command: it has no byte 26, and nobody stops it but the line.
    QTest::newRow("click: complete") << Entry::Click << Event::None << QByteArray() << 0 << QByteArray()
                                     << QByteArray("D1") << QStringList{"sent D1"} << QString();
    QTest::newRow("click: line gone") << Entry::Click << Event::HangUp << QByteArray() << 0 << QByteArray()
                                      << QByteArray() << QStringList{"lost D1"} << QString();
    // Chosen between its two bytes: it goes out whole where it began.
    QTest::newRow("click: port moved") << Entry::Click << Event::PortChosen << QByteArray() << 1 << QByteArray()
                                       << QByteArray("D1") << QStringList{"sent D1"} << QString();

    // The window's uploads have nobody to stop them but a move of the line.
    for (const Entry entry : {Entry::Send, Entry::S1}) {
        const char *name = entry == Entry::Send ? "Send" : "S1";
        QTest::newRow(qPrintable(QStringLiteral("%1: complete").arg(name)))
            << entry << Event::None << QByteArray("L1\r\nD1") << 0 << QByteArray() << QByteArray("L1\r\nD1") << complete
            << QStringLiteral("end sound");
        QTest::newRow(qPrintable(QStringLiteral("%1: stopped at byte 26").arg(name)))
            << entry << Event::ControlZ << withEnd << 0 << QByteArray() << QByteArray("L1\r\nD1") << atEnd
            << QStringLiteral("end sound");
        QTest::newRow(qPrintable(QStringLiteral("%1: line gone").arg(name)))
            << entry << Event::HangUp << long40 << 5 << QByteArray() << QByteArray() << gone << QString();
        QTest::newRow(qPrintable(QStringLiteral("%1: port moved").arg(name)))
            << entry << Event::PortChosen << long40 << 5 << QByteArray() << QByteArray() << stopped << moveBox;
    }

    // A shell without a window has no port chooser: its line never moves.
    QTest::newRow("--send-file: complete") << Entry::SendFile << Event::None << QByteArray("L1\r\nD1") << 0
                                           << QByteArray() << QByteArray("L1\r\nD1") << complete
                                           << QStringLiteral("Complete");
    QTest::newRow("--send-file: stopped at byte 26") << Entry::SendFile << Event::ControlZ << withEnd << 0
                                                     << QByteArray() << QByteArray("L1\r\nD1") << atEnd
                                                     << QStringLiteral("Complete");
    QTest::newRow("--send-file: line gone") << Entry::SendFile << Event::HangUp << long40 << 5 << QByteArray()
                                            << QByteArray() << gone << QStringLiteral("LineGone: %1 from byte %B on");
    QTest::newRow("--send-file: stopped by request") << Entry::SendFile << Event::StopAsked << long40 << 5
                                                     << QByteArray() << QByteArray() << stopped
                                                     << QStringLiteral("Stopped: %1 from byte %B on");

    QTest::newRow("forwarded: complete") << Entry::Forwarded << Event::None << QByteArray("L1\r\nD1") << 0
                                         << QByteArray() << QByteArray("L1\r\nD1") << complete << QStringLiteral("ok");
    QTest::newRow("forwarded: stopped at byte 26") << Entry::Forwarded << Event::ControlZ << withEnd << 0
                                                   << QByteArray() << QByteArray("L1\r\nD1") << atEnd
                                                   << QStringLiteral("ok");
    QTest::newRow("forwarded: line gone")
        << Entry::Forwarded << Event::HangUp << long40 << 5 << QByteArray() << QByteArray() << gone
        << QStringLiteral("error COM2 (%5) is not open: …; not sent: %1 from byte %B on");
    QTest::newRow("forwarded: stopped by request") << Entry::Forwarded << Event::StopAsked << long40 << 5
                                                   << QByteArray() << QByteArray() << stopped
                                                   << QStringLiteral("stopped %1 from byte %B on");
    QTest::newRow("forwarded: port moved")
        << Entry::Forwarded << Event::PortChosen << long40 << 5 << QByteArray() << QByteArray() << stopped
        << QStringLiteral("error stopped as COM2 moved from %5 to %4; not sent: %1 from byte %B on");

    // The window's own reading of a script is in tst_upload: its dialog never hands one over
    // that it cannot open.
    QTest::newRow("--send-file: a script that cannot be read")
        << Entry::SendFile << Event::Unreadable << QByteArray("L1\r") << 0 << QByteArray() << QByteArray()
        << QStringList() << QStringLiteral("Unreadable: %1");
    QTest::newRow("forwarded: a script that cannot be read")
        << Entry::Forwarded << Event::Unreadable << QByteArray("L1\r") << 0 << QByteArray() << QByteArray()
        << QStringList() << QStringLiteral("error %1: …");

    // Another shell's one-byte command of the script's own byte value, between two of its
    // bytes: a command of its own in the log, not a byte of the upload.
    for (const Entry entry : {Entry::SendFile, Entry::Forwarded}) {
        QTest::newRow(qPrintable(QStringLiteral("%1: a one-byte command of a script byte's value between two of its bytes")
                                     .arg(entry == Entry::SendFile ? "--send-file" : "forwarded")))
            << entry << Event::None << QByteArray("aaaaaa") << 2 << QByteArray("a") << QByteArray("aaaaaaa")
            << QStringList{"sent a", "upload %1: complete, 6 bytes", "  aaaaaa"}
            << (entry == Entry::SendFile ? QStringLiteral("Complete") : QStringLiteral("ok"));
    }
}

void TestTransmission::everyEntryEndsAsItsJobsOutcomeSays()
{
    QFETCH(Entry, entry);
    QFETCH(Event, event);
    QFETCH(QByteArray, script);
    QFETCH(int, at);
    QFETCH(QByteArray, between);
    QFETCH(QByteArray, whole);
    QFETCH(QStringList, records);
    QFETCH(QString, told);

    const bool window = entry == Entry::Click || entry == Entry::Send || entry == Entry::S1;
    const QString scriptName = entry == Entry::S1 ? QStringLiteral("KAVEL1.IMG") : QStringLiteral("job.IMG");
    const QString path = script.isEmpty()        ? QString()
                         : event == Event::Unreadable ? m_dir->filePath(scriptName)
                                                      : writeScript(scriptName, script);
    Known known{QFileInfo(path).absoluteFilePath(), 0, entry == Entry::S1 ? scriptName : path,
                m_other->slavePath(), m_pty->slavePath()};
    QString said;
    QStringList ownLogRecords;

    if (window) {
        FakeSoundService *sound = nullptr;
        TForm1::Platform platform;
        platform.instanceKey = QStringLiteral("tst_transmission-%1").arg(QCoreApplication::applicationPid());
        platform.soundService = [&sound] {
            auto service = std::make_unique<FakeSoundService>();
            sound = service.get();
            return service;
        };
        TForm1 form(std::move(platform));
        form.show();
        QVERIFY(form.startLog(logPath()));
        QList<SeenBox> seen;
        // A move stops an upload with a box; a click's command goes out whole and says nothing.
        const auto answerBoxes = [&seen, event] {
            if (event == Event::PortChosen)
                acceptMessageBoxes(&seen);
        };
        arrange(event, at, {}, [&form](const QString &device) { form.usePort(device); });
        switch (entry) {
        case Entry::Click:
            // Gone before the click: the line is closed when its command comes.
            if (event == Event::HangUp) {
                m_pty->closeMaster();
                QTRY_VERIFY(form.findChild<TComm *>("Comm1")->lineState() != TComm::LineState::Open);
            }
            form.findChild<QPushButton *>("Button1")->click();
            break;
        case Entry::Send:
            whenModalShows([&path, answerBoxes](QWidget *modal) {
                auto *dialog = qobject_cast<QFileDialog *>(modal);
                QVERIFY(dialog);
                dialog->findChild<QLineEdit *>("fileNameEdit")->setText(path);
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
                answerBoxes();
            });
            form.findChild<QPushButton *>("Button21")->click();
            break;
        case Entry::S1:
            answerBoxes();
            form.findChild<QPushButton *>("Button66")->click();
            break;
        case Entry::SendFile:
        case Entry::Forwarded:
            break;
        }
        QStringList texts;
        for (const SeenBox &box : seen)
            texts.append(box.text);
        QVERIFY(sound);
        if (!sound->calls.isEmpty())
            texts.append(QStringLiteral("end sound"));
        said = texts.join(u'\n');
    } else {
        LineSession line(QString(), nullptr);
        ShellQueue shells(line);
        QVERIFY(line.log()->open(logPath()));
        line.comm()->Loaded();
        QCOMPARE(line.comm()->lineState(), TComm::LineState::Open);
        known.device = line.comm()->lineDevice();
        const auto choose = [&line](const QString &device) { line.useChosenDevice(device); };
        FakeShell other;
        if (!between.isEmpty()) {
            const QByteArray request = ShellRequest::encode({{{SendItem::Kind::Command, between, {}}}, {}, {}}).chopped(1);
            WriteStamps::afterWrites(&line, at, [&shells, &other, request] { shells.take(request, other.reach()); });
        }
        const QList<SendItem> items{{SendItem::Kind::Script, {}, path}};
        if (entry == Entry::SendFile) {
            Transmission job(*line.sender(), items);
            arrange(event, at, [&job] { job.stopToken().request(); }, choose);
            said = outcomeText(line.transmit(job));
        } else {
            const QString ownLog = m_dir->filePath(QStringLiteral("shell.log"));
            FakeShell shell;
            std::function<void()> stop;
            arrange(event, at, [&stop] { stop(); }, choose);
            stop = shells.take(ShellRequest::encode({items, {}, ownLog}).chopped(1), shell.reach());
            QTRY_VERIFY_WITH_TIMEOUT(shell.hungUp, 30000);
            said = shell.answer();
            ownLogRecords = logRecords(ownLog);
        }
        if (!between.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(other.hungUp, 30000);
            QCOMPARE(other.answer(), QStringLiteral("ok"));
        }
    }

    // What reached the line: all of it, or what went before the event and nothing after.
    const QByteArray written = WriteStamps::bytes();
    known.written = written.size() - between.size();
    if (!whole.isEmpty() || event == Event::None || event == Event::ControlZ || event == Event::Unreadable) {
        QCOMPARE(written, whole);
        known.written = std::min<qint64>(known.written, script.size());
    } else if (entry != Entry::Click) {
        QVERIFY2(written.size() >= at && written.size() < script.size(), written.constData());
        QCOMPARE(written, script.first(written.size()));
    }
    m_other->waitForQuiet(50);
    QCOMPARE(m_other->receivedBytes(), QByteArray());
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));

    QStringList expected;
    for (const QString &record : records)
        expected.append(filled(record, known, script));
    QCOMPARE(logRecords(logPath()), expected);
    // A shell's own log has its request's records alone, the same.
    if (entry == Entry::Forwarded)
        QCOMPARE(ownLogRecords, between.isEmpty() ? expected : expected.mid(1));
    const QString story = filled(told, known, script);
    QVERIFY2(matches(said, story), qPrintable(QStringLiteral("told \"%1\", not \"%2\"").arg(said, story)));
}

void TestTransmission::whatTheLineNeverConfirmedIsNotSentFromItsFirstByte_data()
{
    QTest::addColumn<QStringList>("items"); // commands, or "file:" and a script's bytes
    QTest::addColumn<int>("undelivered");
    QTest::addColumn<QString>("outcome"); // %1: the script's path
    QTest::addColumn<qint64>("scriptSent");

    const QStringList commands{"D1", "O12", "K71"};
    QTest::newRow("commands: every byte confirmed") << commands << 0 << "Complete" << qint64(0);
    QTest::newRow("commands: the last two bytes of the last")
        << commands << 2 << "LineGone: the command K71 from byte 2 on (give or take the 2 bytes in flight as the line went)"
        << qint64(0);
    QTest::newRow("commands: all of the last")
        << commands << 3 << "LineGone: the command K71 (give or take the 3 bytes in flight as the line went)" << qint64(0);
    QTest::newRow("commands: into the one before")
        << commands << 4
        << "LineGone: the command O12 from byte 3 on, the command K71 (give or take the 4 bytes in flight as the line went)"
        << qint64(0);
    QTest::newRow("commands: one byte")
        << QStringList{"D1"} << 1 << "LineGone: the command D1 from byte 2 on (give or take the byte in flight as the line went)"
        << qint64(0);
    QTest::newRow("a script: its end unconfirmed")
        << QStringList{"file:abcdefghij"} << 4 << "LineGone: %1 from byte 7 on (give or take the 4 bytes in flight as the line went)"
        << qint64(6);
    // A script's end waits for its delivery: one the line never confirms ends the job there.
    QTest::newRow("a command, then a script: into the command")
        << QStringList{"D1", "file:abcdefghij"} << 11
        << "LineGone: the command D1 from byte 2 on, %1 (give or take the 11 bytes in flight as the line went)" << qint64(0);
}

void TestTransmission::whatTheLineNeverConfirmedIsNotSentFromItsFirstByte()
{
    QFETCH(QStringList, items);
    QFETCH(int, undelivered);
    QFETCH(QString, outcome);
    QFETCH(qint64, scriptSent);

    // A line that tells what its far end has not confirmed (a connection), and goes once
    // everything was written: what it held then never had word of its delivery.
    auto state = std::make_shared<FakeCommDriver::State>();
    state->undelivered = undelivered;
    TComm comm(nullptr, std::make_unique<FakeCommDriver>(state));
    comm.setPort(TComm::TPort::tptTwo);
    comm.Loaded();
    TSleeper sleeper;
    Sender sender(&comm, &sleeper);
    QList<SendItem> job;
    qsizetype total = 0;
    QString path;
    for (const QString &item : items) {
        SendItem sendItem;
        if (item.startsWith(QLatin1String("file:"))) {
            sendItem.kind = SendItem::Kind::Script;
            path = writeScript(QStringLiteral("page.IMG"), item.mid(5).toLatin1());
            sendItem.path = path;
            total += item.size() - 5;
        } else {
            sendItem.bytes = item.toLatin1();
            total += item.size();
        }
        job.append(sendItem);
    }
    QTimer goes;
    goes.setInterval(2);
    QObject::connect(&goes, &QTimer::timeout, [&] {
        if (state->written.size() >= total) {
            goes.stop();
            state->failDevice();
        }
    });
    goes.start();
    Transmission transmission(sender, job);
    const Transmission::Outcome ended = transmission.run();
    QCOMPARE(state->written.size(), total);
    QCOMPARE(outcomeText(ended), QString(outcome).replace(QLatin1String("%1"), path));
    QCOMPARE(ended.inFlight, qint64(ended.end == Transmission::End::Complete ? 0 : undelivered));
    if (!path.isEmpty())
        QCOMPARE(ended.sent, scriptSent);
}

QTEST_MAIN(TestTransmission)
#include "tst_transmission.moc"
