// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kavelwin.h"
#include "Modal.h"
#include "PtyPair.h"
#include "WriteStamps.h"
#include "StderrCapture.h"
#include "VerticalGauge.h"

#include "Comm.h"
#include "Escapes.h"
#include "FakeSoundService.h"
#include "SoundFX.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QLineEdit>
#include <QLabel>
#include <QListView>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include <sys/stat.h>

// Clicks the real form's upload buttons and compares several witnesses: what the program wrote
// (WriteStamps), what the far end of a pseudo-terminal received (PtyPair), the gauge, the log and
// the message boxes. init() gives a test a fresh folder, terminal and form, and cleanup() takes
// them down. A click that starts an upload returns when that upload is over, so anything meant to
// happen on the way has to be planted before the click, with WriteStamps::afterWrites, a timer or
// whenModalShows.
class TestUpload : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // Qt Test pairs a slot with the one of the same name plus "_data" and runs the test once for
    // each row that one adds.
    void sendsTheFileUpToTheFirstCtrlZ_data();
    void sendsTheFileUpToTheFirstCtrlZ();
    void drawsAGaugeValueOnlyWhenItMovesTheBarOnceATurn_data();
    void drawsAGaugeValueOnlyWhenItMovesTheBarOnceATurn();
    void drawsTheNewBarWhenTheWindowDrawsPartOfTheGaugeFirst();
    void drawsTheGaugeAtMostOnceAByteAndEndsOnAFullBar_data();
    void drawsTheGaugeAtMostOnceAByteAndEndsOnAFullBar();
    void tellsInTheLinesHintHowTheBytesArePacedOnceKnown();
    void findsAFixedFileWhateverItsCase();
    void reportsAMissingFixedFile();
    void leavesTheBarAloneWhenTheGaugeIsOff();
    void uploadsAReadOnlyFile();
    void clearsTheBarFourSecondsAfterTheEnd();
    void doesNotRestartARunningTimer();
    void dialogCancelOnlyClearsTheBar();
    void dialogOffersOneFileTypeMatchingAnyCase();
    void dialogReportsFileErrors_data();
    void dialogReportsFileErrors();
    void dialogChoiceMovesTheCurrentFolder();
    void commandClickedDuringAnUploadGoesOutWhole();
    void secondUploadRunsInsideTheFirst();
    void quitDuringAnUploadEndsAfterIt();
    void stopsWhereItIsWhenTheLineHangsUp();
    void logsAnUploadAsOneRecord();
    void aPortChosenDuringACommandTakesItsPlaceAfterTheLastByte();
    void aPortChosenDuringAnUploadStopsItFirst();

private:
    // The log's records without their stamps; a continuation line keeps its leading spaces.
    QStringList logRecords() const;
    void writeFile(const QString &name, const QByteArray &bytes);
    // Looked up at each call rather than kept, so the answer stays right after a test has replaced
    // m_form.
    QPushButton *button(const char *name) const { return m_form->findChild<QPushButton *>(name); }
    VerticalGauge *gauge() const { return m_form->findChild<VerticalGauge *>("Gauge1"); }
    QTimer *timer() const { return m_form->findChild<QTimer *>("Timer1"); }
    // The gauge shown on its page, as a user who watches it sees it, with nothing left to draw.
    void showGauge();
    // Until the gauge has drawn what its values asked for.
    void settleGauge();
    // The red rows of what the gauge shows now.
    int shownBarHeight() const;

    // One TestUpload object serves all the tests, so what must be new for each of them is held by
    // pointer and filled again in init().
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<TForm1> m_form;
};

// Qt Test calls this before a test function, and before each row of one that has data, so no row
// sees the files, gauge values or bytes of another.
void TestUpload::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The fixed buttons look for their scripts in the current folder, and writeFile() is given
    // relative names; both have to land in the temporary folder.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    m_pty = std::make_unique<PtyPair>();
    // Set before the form is built, so that the form's COM2 is this test's pseudo-terminal.
    qputenv("KAVEL_COM2", m_pty->slavePath().toLocal8Bit());
    TForm1::Platform platform;
    // The process number keeps the keys of two runs at the same time apart.
    platform.instanceKey = QStringLiteral("tst_upload-%1").arg(QCoreApplication::applicationPid());
    m_form = std::make_unique<TForm1>(std::move(platform));
    m_form->show();
    QVERIFY(WriteStamps::watch(m_pty->slavePath()));
}

// Takes things down in reverse: the watch goes first, then the form while its terminal still
// exists, then the terminal, and last the folder that holds the scripts and the log.
void TestUpload::cleanup()
{
    WriteStamps::stop();
    m_form.reset();
    m_pty.reset();
    m_dir.reset();
}

// Reads line.log back as text that can be compared. The first two space-separated fields of a
// record are its stamp, so section 2 onward turns "<date> <time> sent D1" into "sent D1".
QStringList TestUpload::logRecords() const
{
    QFile file(m_dir->filePath(QStringLiteral("line.log")));
    // The marker makes a log that cannot be opened differ from one that holds no records.
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<unreadable>")};
    QStringList records;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        records.append(line.startsWith(QLatin1Char(' ')) ? line : line.section(QLatin1Char(' '), 2));
    // Keeps commands, uploads and their indented byte lines; other kinds of record would make the
    // exact comparisons depend on what else gets logged.
    return records.filter(QRegularExpression(QStringLiteral("^(sent|lost|upload|  )")));
}

// Writes into the current folder unless the name is absolute. The file closes as this returns, so
// its bytes are on disk before the caller clicks.
void TestUpload::writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

void TestUpload::sendsTheFileUpToTheFirstCtrlZ_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("sent");

    // 300 bytes running through a to z, with a byte 26 at index 200. The 200 bytes before it are
    // expected on the line; the 26 itself and the 99 after it are not.
    QByteArray withStop(300, 'a');
    for (int i = 0; i < 300; ++i)
        withStop[i] = char('a' + i % 26);
    withStop[200] = 26;
    QTest::newRow("empty file") << QByteArray() << QByteArray();
    // The literal is split because a hex escape takes all the hex digits that follow: written in
    // one piece, the D and the 1 would become part of it.
    QTest::newRow("first byte 26") << QByteArray("\x1a" "D1") << QByteArray();
    QTest::newRow("CR LF go as they are") << QByteArray("L1\r\n") << QByteArray("L1\r\n");
    // The length is given because a NUL comes first; without it the array would end there and be
    // empty.
    QTest::newRow("NUL and high bytes") << QByteArray("\0\x80\xff", 3) << QByteArray("\0\x80\xff", 3);
    QTest::newRow("300 bytes, 26 at 201") << withStop << withStop.left(200);
}

// One click on a fixed button, judged at both ends of the line, on the gauge and by the timing of
// the writes.
void TestUpload::sendsTheFileUpToTheFirstCtrlZ()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, sent);
    writeFile("KAVEL1.IMG", file);

    button("Button66")->click();

    QVERIFY(m_pty->waitForBytes(sent.size()));
    // Waiting for the expected count alone would miss surplus bytes; the quiet spell gives a byte
    // sent past the 26 time to show up.
    m_pty->waitForQuiet(50);
    QCOMPARE(m_pty->receivedBytes(), sent);
    QCOMPARE(WriteStamps::bytes(), sent);
    // The maximum is the whole file and the progress what went out, so the bar need not end full:
    // with the 26 at index 200 it stands at 200 of 300.
    QCOMPARE(gauge()->MaxValue(), int(file.size()));
    QCOMPARE(gauge()->Progress(), int(sent.size()));
    QVERIFY(timer()->isActive());
    // Both checks return an empty text when they find nothing wrong, and otherwise the words that
    // the failed test prints.
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    const QString arrival = PtyPair::arrivalProblem(m_pty->received());
    QVERIFY2(arrival.isEmpty(), qPrintable(arrival));
}

namespace {

// Counts the gauge's drawings and what each of them drew.
struct PaintWatch : QObject
{
    // Called as the paint event arrives, before the gauge handles it, so it reads the values the
    // gauge is about to draw.
    std::function<void()> seen;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            seen();
        // False passes the event on; true would swallow it, and the gauge would not be drawn at
        // all.
        return false;
    }
};

// The rows the bar should fill, rounded down: at 100 pixels and a maximum of 1000, the value 9
// gives 0 rows and 19 gives 1. The product is taken in 64 bits so that a large progress cannot
// overflow it, and a maximum of 0, as for an empty file, counts as an empty bar instead of a
// division by zero.
int filledOf(const VerticalGauge *gauge)
{
    return gauge->MaxValue() <= 0 ? 0 : int(qint64(gauge->height()) * gauge->Progress() / gauge->MaxValue());
}

} // namespace

// A widget on a hidden page gets no paint events, so the drawing tests call this before they count
// anything.
void TestUpload::showGauge()
{
    // Climbs from the gauge to the window. A stacked widget takes just its own direct child as a
    // page, which is why the loop carries the child along and switches at each stack it meets.
    for (QWidget *page = gauge(); page->parentWidget(); page = page->parentWidget())
        if (auto *pages = qobject_cast<QStackedWidget *>(page->parentWidget()))
            pages->setCurrentWidget(page);
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QTRY_VERIFY(gauge()->isVisible());
    settleGauge();
}

// The gauge puts its drawing off to a timer of its own, so a value just set may not be on the
// screen yet. Once that timer has run out, the posted update and the window system's events are
// delivered too, and a later count starts from nothing pending.
void TestUpload::settleGauge()
{
    auto *frame = gauge()->findChild<QTimer *>("frameTimer");
    QVERIFY(frame);
    QTRY_VERIFY(!frame->isActive());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Counts the pure red pixels down the middle column. Grabbing renders the widget and so sends it a
// paint event of its own: call this with no paint watch installed, or the grab is counted as a
// drawing.
int TestUpload::shownBarHeight() const
{
    const QImage shown = gauge()->grab().toImage();
    int rows = 0;
    for (int y = 0; y < shown.height(); ++y)
        rows += shown.pixelColor(shown.width() / 2, y) == QColor(0xFF, 0x00, 0x00);
    return rows;
}

void TestUpload::drawsAGaugeValueOnlyWhenItMovesTheBarOnceATurn_data()
{
    QTest::addColumn<int>("maxValue");
    // The values set in each turn of the event loop, one list a turn.
    QTest::addColumn<QList<QList<int>>>("turns");
    // An upper limit, not an exact count: drawings may be merged, but a 0 means that none is
    // allowed.
    QTest::addColumn<int>("mostPaints");

    // The gauge is 100 pixels high.
    QList<int> fifty;
    for (int value = 1; value <= 50; ++value)
        fifty.append(value);
    QTest::newRow("fifty values in one turn: one drawing") << 100 << QList<QList<int>>{fifty} << 1;
    // 100 * 9 / 1000 rounds down to 0 rows, the bar already shown.
    QTest::newRow("a value short of the first pixel: none") << 1000 << QList<QList<int>>{{9}} << 0;
    // All three values come to one row: 10 moves the bar from 0 to 1, then 15 and 19 leave it
    // there, hence one drawing for three turns.
    QTest::newRow("a value within the pixel drawn: none") << 1000 << QList<QList<int>>{{10}, {15}, {19}} << 1;
    QTest::newRow("a pixel a turn: one drawing a turn") << 100 << QList<QList<int>>{{1}, {2}, {3}, {4}} << 4;
    // By the time the turn ends the value is 0 again, so there is nothing new to show.
    QTest::newRow("up and back in one turn: none") << 100 << QList<QList<int>>{{60, 0}} << 0;
    QTest::newRow("to the top and back to nothing") << 100 << QList<QList<int>>{{100}, {0}} << 2;
}

// Sets the values of each turn without returning to the event loop, then lets the gauge settle,
// and records the bar height at each paint.
void TestUpload::drawsAGaugeValueOnlyWhenItMovesTheBarOnceATurn()
{
    QFETCH(int, maxValue);
    QFETCH(QList<QList<int>>, turns);
    QFETCH(int, mostPaints);
    showGauge();
    gauge()->setMaxValue(maxValue);
    gauge()->setProgress(0);
    settleGauge();
    // Starts from a bar known to be empty. The settling after the grab keeps leftovers of the
    // preparation out of the count.
    QCOMPARE(shownBarHeight(), 0);
    settleGauge();

    QList<int> drawn;
    PaintWatch watch;
    watch.seen = [&] { drawn.append(filledOf(gauge())); };
    gauge()->installEventFilter(&watch);
    for (const QList<int> &turn : turns) {
        for (const int value : turn)
            gauge()->setProgress(value);
        settleGauge();
    }
    // With a limit of 0 there is no drawing to wait for, and this would run into its timeout.
    if (mostPaints > 0)
        QTRY_VERIFY(!drawn.isEmpty() && drawn.constLast() == filledOf(gauge()));
    gauge()->removeEventFilter(&watch);

    // The limit alone would also pass for a gauge that drew too little; the two checks after it
    // demand that each drawing moved the bar and that the last value is the one shown.
    QVERIFY2(drawn.size() <= mostPaints, qPrintable(QStringLiteral("%1 drawings, at most %2 expected").arg(drawn.size()).arg(mostPaints)));
    // No drawing shows the same bar as the one before it: each one moved the bar.
    for (qsizetype i = 1; i < drawn.size(); ++i)
        QVERIFY2(drawn[i] != drawn[i - 1], qPrintable(QStringLiteral("drawing %1 showed the bar of the one before").arg(i)));
    // Whatever was skipped, the last value is what the gauge shows.
    QCOMPARE(shownBarHeight(), filledOf(gauge()));
}

// Guards against a gauge that takes any paint for the drawing of its new value. A paint limited to
// one row shows almost nothing of the new bar, so the full drawing must still follow.
void TestUpload::drawsTheNewBarWhenTheWindowDrawsPartOfTheGaugeFirst()
{
    showGauge();
    gauge()->setMaxValue(100);
    gauge()->setProgress(0);
    settleGauge();
    // The region is kept along with the height because the height cannot tell the two drawings
    // apart: the progress is already 50 when the single row is painted.
    struct Drawing
    {
        int filled;
        QRegion region;
    };
    QList<Drawing> drawn;
    struct RegionWatch : QObject
    {
        std::function<void(const QRegion &)> seen;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                seen(static_cast<QPaintEvent *>(event)->region());
            return false;
        }
    } watch;
    watch.seen = [&](const QRegion &region) { drawn.append({filledOf(gauge()), region}); };
    gauge()->installEventFilter(&watch);

    gauge()->setProgress(50);
    // The window draws the gauge's top row, as an expose of that row would, before the frame
    // that shows the new bar.
    gauge()->repaint(QRect(0, 0, gauge()->width(), 1));
    settleGauge();
    // The bar grows from the bottom: in a gauge of 100 rows a half-full bar covers rows 50 to 99,
    // and row 0, painted above, lies outside it.
    const QRect bar(0, gauge()->height() - 50, gauge()->width(), 50);
    QTRY_VERIFY(!drawn.isEmpty() && drawn.constLast().region.contains(bar));
    gauge()->removeEventFilter(&watch);
    QCOMPARE(drawn.constLast().filled, 50);
}

void TestUpload::drawsTheGaugeAtMostOnceAByteAndEndsOnAFullBar_data()
{
    QTest::addColumn<int>("size");
    // The gauge is 100 pixels high: fewer bytes than pixels, and more.
    QTest::newRow("30 bytes: a few pixels a byte") << 30;
    // Here the pixels set the tighter limit, 101 drawings against 400 bytes; with 30 bytes it is
    // the byte count.
    QTest::newRow("400 bytes: four bytes a pixel") << 400;
}

// Watches the gauge through a real upload instead of values set by hand. The watch records the
// progress at each paint, so the last entry has to be the file size.
void TestUpload::drawsTheGaugeAtMostOnceAByteAndEndsOnAFullBar()
{
    QFETCH(int, size);
    writeFile("KAVEL1.IMG", QByteArray(size, 'x'));
    showGauge();
    QList<int> drawn;
    PaintWatch watch;
    watch.seen = [&] { drawn.append(gauge()->Progress()); };
    gauge()->installEventFilter(&watch);

    button("Button66")->click();
    QVERIFY(m_pty->waitForBytes(size));
    // The last frame may come after the click has returned, so the full bar is waited for before
    // the watch is taken off.
    QTRY_VERIFY(!drawn.isEmpty() && drawn.constLast() == size);
    settleGauge();
    gauge()->removeEventFilter(&watch);

    // Each byte sets one value; the bar moves at most once a pixel.
    QVERIFY2(drawn.size() <= size, qPrintable(QStringLiteral("%1 drawings for %2 bytes").arg(drawn.size()).arg(size)));
    const int pixels = gauge()->height();
    // One drawing for each pixel the bar can gain, and one more for the empty bar at the start.
    QVERIFY2(drawn.size() <= pixels + 1,
             qPrintable(QStringLiteral("%1 drawings for a bar of %2 pixels").arg(drawn.size()).arg(pixels)));
    for (qsizetype i = 1; i < drawn.size(); ++i)
        QVERIFY2(drawn[i] >= drawn[i - 1], "the bar went back during the upload");
    QCOMPARE(drawn.constLast(), size);
    QCOMPARE(shownBarHeight(), pixels);
}

// The hint gains its pacing line with the first upload and has to keep exactly one, however many
// uploads follow.
void TestUpload::tellsInTheLinesHintHowTheBytesArePacedOnceKnown()
{
    const auto hint = [this] { return m_form->findChild<QLabel *>("Panel2")->toolTip(); };
    QVERIFY2(!hint().contains(QStringLiteral("Pacing:")), qPrintable(hint()));
    writeFile("kavel2.img", "D2T2");
    button("Button67")->click();
    // waitForBytes() counts from the opening of the terminal: 4 after the first script, 8 after
    // the second.
    QVERIFY(m_pty->waitForBytes(4));
    const QString told = hint();
    QCOMPARE(told.count(QStringLiteral("\nPacing: ")), 1);
    QVERIFY2(told.contains(QRegularExpression(QStringLiteral("\nPacing: (real-time|not real-time)"))), qPrintable(told));
    // A second upload asks nothing again and says nothing new.
    button("Button67")->click();
    QVERIFY(m_pty->waitForBytes(8));
    QCOMPARE(hint(), told);
}

// The same button also sends a file named KAVEL2.IMG in another test, so on a case-sensitive file
// system both spellings have to be found.
void TestUpload::findsAFixedFileWhateverItsCase()
{
    writeFile("kavel2.img", "D2");
    button("Button67")->click();
    QVERIFY(m_pty->waitForBytes(2));
    QCOMPARE(m_pty->receivedBytes(), QByteArray("D2"));
}

void TestUpload::reportsAMissingFixedFile()
{
    QVERIFY(QDir().mkdir("KAVEL3.IMG")); // a folder of that name is no script
    // A value no upload here would set: finding it again afterwards shows that the refused upload
    // never touched the gauge.
    gauge()->setMaxValue(77);
    QList<SeenBox> seen;
    // Planted before the click, because the click does not return until the box has been answered.
    acceptMessageBoxes(&seen);
    button("Button68")->click();

    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].text, QStringLiteral("File KAVEL3.IMG not found !"));
    QCOMPARE(seen[0].title, QStringLiteral("tst_upload"));
    QCOMPARE(gauge()->MaxValue(), 77);
    QVERIFY(!timer()->isActive());
    m_pty->waitForQuiet(50);
    QCOMPARE(m_pty->receivedBytes(), QByteArray());
}

// The check box stops the progress but not the maximum, which still becomes the file's 3 bytes.
void TestUpload::leavesTheBarAloneWhenTheGaugeIsOff()
{
    writeFile("KAVEL4.IMG", "abc");
    m_form->findChild<QCheckBox *>("CheckBox16")->setChecked(false);
    button("Button69")->click();
    QVERIFY(m_pty->waitForBytes(3));
    QCOMPARE(gauge()->Progress(), 0);
    QCOMPARE(gauge()->MaxValue(), 3);
}

void TestUpload::uploadsAReadOnlyFile()
{
    writeFile("KAVEL5.IMG", "ro");
    // With no write permission the upload works only if the script is opened for reading alone.
    QVERIFY(QFile::setPermissions("KAVEL5.IMG", QFileDevice::ReadOwner));
    button("Button70")->click();
    QVERIFY(m_pty->waitForBytes(2));
    QCOMPARE(m_pty->receivedBytes(), QByteArray("ro"));
}

// The clearing timer starts when an upload ends and fires once: it sets the progress back to 0 and
// is idle afterwards.
void TestUpload::clearsTheBarFourSecondsAfterTheEnd()
{
    writeFile("KAVEL6.IMG", "12345");
    QElapsedTimer sinceEnd;
    button("Button71")->click();
    sinceEnd.start();
    QCOMPARE(gauge()->Progress(), 5);
    QTRY_COMPARE_WITH_TIMEOUT(gauge()->Progress(), 0, 8000);
    // The timer started inside the click, a little before sinceEnd did.
    QVERIFY2(sinceEnd.elapsed() >= 4000 - 50, qPrintable(QString::number(sinceEnd.elapsed())));
    QVERIFY(!timer()->isActive());
}

// After the wait about 3000 of the 4000 ms are left. A timer started anew by the second upload
// would show close to 4000 again, more than before.
void TestUpload::doesNotRestartARunningTimer()
{
    writeFile("KAVEL1.IMG", "a");
    button("Button66")->click();
    QVERIFY(timer()->isActive());
    QTest::qWait(1000);
    const int before = timer()->remainingTime();
    button("Button66")->click();
    QVERIFY(timer()->remainingTime() <= before);
}

// Opening the dialog and cancelling it sets the progress from 7 to 0, but leaves the maximum at 10
// and starts no timer, since nothing was uploaded.
void TestUpload::dialogCancelOnlyClearsTheBar()
{
    gauge()->setMaxValue(10);
    gauge()->setProgress(7);
    whenModalShows([](QWidget *modal) { qobject_cast<QDialog *>(modal)->reject(); });
    button("Button21")->click();
    QCOMPARE(gauge()->Progress(), 0);
    QCOMPARE(gauge()->MaxValue(), 10);
    QVERIFY(!timer()->isActive());
}

// Five files, three of them ending in .img in some mix of case. The text file and the .bak, which
// merely has .IMG inside its name, must stay out of the list.
void TestUpload::dialogOffersOneFileTypeMatchingAnyCase()
{
    writeFile("KAVEL1.IMG", "D1");
    writeFile("kavel2.img", "D2");
    writeFile("Demo.Img", "D3");
    writeFile("notes.txt", "D4");
    writeFile("KAVEL1.IMG.bak", "D5");

    QStringList types;
    QStringList listed;
    bool textHidden = false;
    whenModalShows([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        auto *combo = dialog->findChild<QComboBox *>("fileTypeCombo");
        QVERIFY(combo);
        for (int i = 0; i < combo->count(); ++i)
            types << combo->itemText(i);
        // The folder the dialog starts in is another test's business; this one is about the listing.
        dialog->setDirectory(m_dir->path());
        auto *view = dialog->findChild<QListView *>("listView");
        auto *model = qobject_cast<QFileSystemModel *>(view->model());
        QVERIFY(model);
        const auto names = [&] {
            QStringList shown;
            for (int row = 0; row < model->rowCount(view->rootIndex()); ++row)
                shown << model->index(row, 0, view->rootIndex()).data().toString();
            // Sorted so that the comparison does not depend on the order of the model's rows.
            // Capitals sort before small letters, which puts kavel2.img last.
            shown.sort();
            return shown;
        };
        // The model reads the folder in the background.
        QTRY_COMPARE(names(), QStringList({"Demo.Img", "KAVEL1.IMG", "kavel2.img"}));
        listed = names();
        // Asking for a file by name reads it at once, so this holds however far the reading got.
        textHidden = !model->index(QDir(m_dir->path()).filePath("notes.txt")).isValid()
            && !model->index(QDir(m_dir->path()).filePath("KAVEL1.IMG.bak")).isValid();
        dialog->reject();
    });
    button("Button21")->click();

    // Compared out here as well: had the dialog never shown, these would still be empty and the
    // test would fail.
    QCOMPARE(types, QStringList{"*.IMG"});
    QCOMPARE(listed, QStringList({"Demo.Img", "KAVEL1.IMG", "kavel2.img"}));
    QVERIFY(textHidden);
}

// A script is refused for three reasons, each with its own words: no such file, no such folder, or
// something that is no regular file. Opening a FIFO for reading can block until a writer comes,
// and /dev/zero never ends, so neither may be read like a script.
void TestUpload::dialogReportsFileErrors_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing file") << "nosuch.IMG" << "File not found.";
    QTest::newRow("missing folder") << "nofolder/x.IMG" << "Invalid filename.";
    QTest::newRow("a FIFO is no script") << "fifo.IMG" << "File access denied.";
    QTest::newRow("a device is no script") << "/dev/zero" << "File access denied.";
}

void TestUpload::dialogReportsFileErrors()
{
    QFETCH(QString, typed);
    QFETCH(QString, message);
    // Its owner may read and write it, so the refusal comes from its kind and not from its
    // permissions.
    QCOMPARE(::mkfifo("fifo.IMG", 0600), 0);
    gauge()->setMaxValue(55);

    QList<SeenBox> seen;
    whenModalShows([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(typed);
        acceptMessageBoxes(&seen);
        // Queued, so this function returns before the dialog acts on the name. Going through
        // invokeMethod is also needed because accept() is protected in QFileDialog.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    button("Button21")->click();

    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].text, message);
    QCOMPARE(seen[0].title, QStringLiteral("KAVEL  Win manager"));
    QCOMPARE(seen[0].icon, QMessageBox::Critical);
    QCOMPARE(gauge()->MaxValue(), 55);
    QVERIFY(!timer()->isActive());
}

// Choosing a script in another folder changes the process's current folder. KAVEL3.IMG exists only
// in that folder, so the fixed button can send it only after the move.
void TestUpload::dialogChoiceMovesTheCurrentFolder()
{
    QVERIFY(QDir().mkdir("scripts"));
    writeFile("scripts/demo.img", "D3");
    writeFile("scripts/KAVEL3.IMG", "D4");
    const QString chosen = QDir(m_dir->path()).filePath("scripts/demo.img");

    whenModalShows([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(chosen);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    button("Button21")->click();
    QVERIFY(m_pty->waitForBytes(2));
    QCOMPARE(QDir::currentPath(), QDir(m_dir->path()).filePath("scripts"));

    // The fixed buttons now look in the chosen folder.
    button("Button68")->click();
    QVERIFY(m_pty->waitForBytes(4));
    QCOMPARE(m_pty->receivedBytes(), QByteArray("D3D4"));

    // The dialog offers the last name again.
    QString offered;
    whenModalShows([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        offered = dialog->findChild<QLineEdit *>("fileNameEdit")->text();
        dialog->reject();
    });
    button("Button21")->click();
    QCOMPARE(offered, QStringLiteral("demo.img"));
}

// The command comes from inside the upload, once three of its bytes are out, and has to go out as
// a unit with the script resuming after it.
void TestUpload::commandClickedDuringAnUploadGoesOutWhole()
{
    writeFile("KAVEL1.IMG", "abcdefghij");
    WriteStamps::afterWrites(m_form.get(), 3, [&] { button("Button1")->click(); });
    button("Button66")->click();
    QVERIFY(m_pty->waitForBytes(12));
    m_pty->waitForQuiet(50);
    const QByteArray line = m_pty->receivedBytes();
    QCOMPARE(line.size(), 12);
    QCOMPARE(WriteStamps::bytes(), line);
    // For "abcD1defghij" this is 3, and cutting two bytes there gives the script back. 10 would
    // mean that the command had waited for the script's end; the script has no D or 1 to confuse
    // the search.
    const qsizetype at = line.indexOf("D1");
    QVERIFY2(at >= 3 && at < 10, line.constData());
    QCOMPARE(QByteArray(line).remove(at, 2), QByteArray("abcdefghij"));
    // Taken over all 12 writes, so the joints between script and command have to keep the pace
    // too.
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
}

// The inner upload runs to its end while the outer one waits, as in "abc123defghij": its three
// bytes stay together, and the outer script loses none of its own.
void TestUpload::secondUploadRunsInsideTheFirst()
{
    writeFile("KAVEL1.IMG", "abcdefghij");
    writeFile("KAVEL2.IMG", "123");
    WriteStamps::afterWrites(m_form.get(), 3, [&] { button("Button67")->click(); });
    button("Button66")->click();
    QVERIFY(m_pty->waitForBytes(13));
    m_pty->waitForQuiet(50);
    const QByteArray line = m_pty->receivedBytes();
    QCOMPARE(WriteStamps::bytes(), line);
    const qsizetype at = line.indexOf("123");
    QVERIFY2(at >= 3 && at < 10, line.constData());
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    QCOMPARE(QByteArray(line).remove(at, 3), QByteArray("abcdefghij"));
    QCOMPARE(gauge()->MaxValue(), 3); // the inner upload set it last
}

// Needs a running event loop, so the clicks are timers: the upload begins in the first turn and
// the quit is clicked 80 ms later. The loop has to end with code 0 and all 40 bytes sent.
void TestUpload::quitDuringAnUploadEndsAfterIt()
{
    const QByteArray script(40, 's');
    writeFile("KAVEL1.IMG", script);
    QTimer::singleShot(0, m_form.get(), [&] { button("Button66")->click(); });
    QTimer::singleShot(80, m_form.get(), [&] { button("Button20")->click(); });
    // Keeps a quit that never takes effect from hanging the run: after 30 seconds the loop ends
    // with 99, which fails the comparison.
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(m_pty->waitForBytes(script.size()));
    QCOMPARE(m_pty->receivedBytes(), script);
}

void TestUpload::stopsWhereItIsWhenTheLineHangsUp()
{
    // The window again, with a sound service that tells whether the end sound played.
    m_form.reset();
    // Only borrowed: the service itself is handed to the form, so the pointer holds as long as
    // m_form does.
    FakeSoundService *sound = nullptr;
    TForm1::Platform platform;
    platform.instanceKey = QStringLiteral("tst_upload-hangup-%1").arg(QCoreApplication::applicationPid());
    platform.soundService = [&sound] {
        auto service = std::make_unique<FakeSoundService>();
        sound = service.get();
        return service;
    };
    m_form = std::make_unique<TForm1>(std::move(platform));
    m_form->show();
    QVERIFY(sound);

    QVERIFY(m_form->startLog(m_dir->filePath(QStringLiteral("line.log"))));
    writeFile("KAVEL1.IMG", QByteArray(40, 'h'));
    WriteStamps::afterWrites(m_form.get(), 5, [&] { m_pty->closeMaster(); });
    button("Button66")->click();

    // The gauge shows what really went out, the rest is not paced into nothing, and the end
    // is not announced as if all went well.
    const qsizetype written = WriteStamps::writes().size();
    // The hang-up comes at the fifth byte, but a few more may be written before it is noticed, so
    // a range is checked instead of an exact count.
    QVERIFY(written >= 5 && written < 40);
    QCOMPARE(gauge()->MaxValue(), 40);
    QCOMPARE(gauge()->Progress(), int(written));
    QVERIFY(!timer()->isActive());
    QVERIFY(sound->calls.isEmpty());
    // The log says where it stopped and why, with the bytes that went out before.
    const QStringList records = logRecords();
    // The headline and one line of bytes; up to 40 bytes fit in one line, as a line holds 64.
    QVERIFY2(records.size() == 2, qPrintable(records.join(QLatin1Char('\n'))));
    QVERIFY2(records[0].startsWith(QStringLiteral("upload %1: stopped at byte ").arg(m_dir->filePath("KAVEL1.IMG")))
                 && records[0].contains(QLatin1String("because the line went away")),
             qPrintable(records[0]));
    QVERIFY((QStringLiteral("  ") + QString(40, u'h')).startsWith(records[1]));
    QVERIFY(records[1].size() >= 2 + 4);
}

// A click's command between two of its bytes keeps a record of its own; the upload is one
// record, written when it ends.
void TestUpload::logsAnUploadAsOneRecord()
{
    QVERIFY(m_form->startLog(m_dir->filePath(QStringLiteral("line.log"))));
    // The byte 26 at index 70 ends the upload after 70 bytes, which the log splits into lines of
    // 64 and 6. The carriage return at index 50 shows that the 64 counts script bytes, not the
    // longer escaped text.
    QByteArray script(100, 'a');
    for (int i = 0; i < script.size(); ++i)
        script[i] = char('a' + i % 26);
    script[50] = '\r';
    script[70] = 26;
    writeFile("KAVEL1.IMG", script);
    WriteStamps::afterWrites(m_form.get(), 3, [&] { button("Button1")->click(); });
    button("Button66")->click();
    QCOMPARE(logRecords(), (QStringList{QStringLiteral("sent D1"),
                                        QStringLiteral("upload %1: stopped at the byte 26 (Ctrl-Z), 70 bytes")
                                            .arg(m_dir->filePath("KAVEL1.IMG")),
                                        QStringLiteral("  ") + Escapes::encode(script.left(64)),
                                        QStringLiteral("  ") + Escapes::encode(script.mid(64, 6))}));
}

// A command is not cut by a change of port: the choice comes after 10 of its 30 bytes, the other
// 20 still go to the old device, and the new one is in place when the click returns.
void TestUpload::aPortChosenDuringACommandTakesItsPlaceAfterTheLastByte()
{
    PtyPair other;
    QVERIFY(other.isValid());
    const QByteArray longest = "L9" + QByteArray(28, 'b');
    m_form->findChild<QLineEdit *>("Edit9")->setText(QString(28, u'b'));
    WriteStamps::afterWrites(m_form.get(), 10, [&] { m_form->usePort(other.slavePath()); });
    button("Button32")->click();

    // The whole command went to the device it was sent to, judged at the program's writes.
    QCOMPARE(WriteStamps::bytes(), longest);
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    QVERIFY(m_pty->waitForBytes(longest.size()));
    QCOMPARE(m_pty->receivedBytes(), longest);
    QCOMPARE(m_form->findChild<TComm *>("Comm1")->lineDevice(), other.slavePath());

    // The next command goes to the new device alone.
    QVERIFY(WriteStamps::watch(other.slavePath()));
    button("Button1")->click();
    QCOMPARE(WriteStamps::bytes(), QByteArray("D1"));
    QVERIFY(other.waitForBytes(2));
    m_pty->waitForQuiet(50);
    QCOMPARE(other.receivedBytes(), QByteArray("D1"));
    QCOMPARE(m_pty->receivedBytes(), longest);
}

// Unlike a command, an upload is given up where it stands when the port changes, and what is left
// of it goes to neither device.
void TestUpload::aPortChosenDuringAnUploadStopsItFirst()
{
    PtyPair other;
    QVERIFY(other.isValid());
    const QByteArray script(40, 'u');
    writeFile("KAVEL1.IMG", script);
    QList<SeenBox> seen;
    WriteStamps::afterWrites(m_form.get(), 5, [&] {
        // Planted just before the change of port, which is what brings up the box.
        acceptMessageBoxes(&seen);
        m_form->usePort(other.slavePath());
    });
    StderrCapture stderrText;
    button("Button66")->click();
    const QStringList said = stderrText.lines();

    // It stopped where it was, nothing of its rest on the new device.
    const QByteArray written = WriteStamps::bytes();
    QVERIFY2(written.size() >= 5 && written.size() < script.size(), written.constData());
    QCOMPARE(written, script.first(written.size()));
    other.waitForQuiet(100);
    QCOMPARE(other.receivedBytes(), QByteArray());
    QCOMPARE(gauge()->Progress(), int(written.size()));
    QVERIFY(!timer()->isActive());

    // Said as a stop, where the user is and on standard error.
    const QString story = QStringLiteral("The upload of KAVEL1.IMG stopped after %1 of 40 bytes: COM2 moved from %2 to %3")
                              .arg(written.size())
                              .arg(m_pty->slavePath(), other.slavePath());
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].text, story + u'.');
    QVERIFY2(said.contains(QCoreApplication::applicationName() + QStringLiteral(": ") + story), qPrintable(said.join(u'\n')));
}

QTEST_MAIN(TestUpload)
#include "tst_upload.moc"
