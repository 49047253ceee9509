// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kavelwin.h"
#include "Modal.h"
#include "PtyPair.h"

#include "FakeSoundService.h"
#include "RadioGroup.h"

#include "Comm.h"
#include "SoundFX.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDropEvent>
#include <QMimeData>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <memory>

// The inputs of one row: an edit's text (QString) or a spin edit's value (int), by control name.
using Inputs = QVariantMap;

// Drives the real main form through its widgets and compares the bytes that reach the other end of
// a pseudo-terminal with the command each control stands for. Qt Test runs init and cleanup around
// each test function and each data row, so a row starts with a fresh form, port and fake sound
// service. A typical row fills inputs, clicks through clickControl, waits for the line to fall
// quiet, then checks the received bytes, the form's CommandBuffer property and the texts left in
// the fields. Tests that expect silence first call sendBefore, so an untouched buffer can be told
// from an empty one.
class TestCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendsWhatEachControlStands_data();
    void sendsWhatEachControlStands();
    void sendsNothingWhenNoItemChosen_data();
    void sendsNothingWhenNoItemChosen();
    void refusesBadInputWithAMessage_data();
    void refusesBadInputWithAMessage();
    void keepsAnUnsentDateInTheBuffer();
    void keepsControlCharactersOutOfCommands_data();
    void keepsControlCharactersOutOfCommands();
    void readsTheColourAsTypedWhenClicked_data();
    void readsTheColourAsTypedWhenClicked();
    void sendsAChoiceOnlyWhenItChanges_data();
    void sendsAChoiceOnlyWhenItChanges();
    void versionQueryPlaysTheStartSoundThenGoesBackToDefault();

private:
    // The helpers use QVERIFY, QCOMPARE and QFAIL, which on failure return from the helper alone.
    // The calling test is marked as failed but runs on, so later failures in the same row may be
    // mere consequences of the first.
    void fill(const Inputs &inputs);
    // Brings the control's notebook page to the front, as a user would have to.
    void showPageOf(QWidget *control);
    void clickControl(const QString &name, int item, int checkedAfter);
    QByteArray receivedAfterQuiet();
    // Sends kBefore as a user would, so the buffer holds it, and forgets it on the line.
    void sendBefore();
    // Has to equal what Button1 sends, because sendBefore clicks that button. The tests that
    // expect nothing to be sent look for this value in the buffer afterwards.
    static constexpr const char *kBefore = "D1";

    // Declared before m_form, so that implicit destruction, which runs in reverse order of
    // declaration, also takes the form down before the terminal pair its port is opened on.
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<TForm1> m_form;
    FakeSoundService *m_sound = nullptr; // owned by the form's sound player
};

// The order matters: the terminal pair must exist before its path can be exported, and the path
// must be exported before the form is built. A failed check here makes Qt Test skip the body of
// the row.
void TestCatalogue::init()
{
    m_pty = std::make_unique<PtyPair>();
    QVERIFY(m_pty->isValid());
    qputenv("KAVEL_COM2", m_pty->slavePath().toLocal8Bit());
    TForm1::Platform platform;
    // The process id keeps this key different from that of another run of the same test going on
    // at the same time.
    platform.instanceKey = QStringLiteral("tst_catalogue-%1").arg(QCoreApplication::applicationPid());
    // The raw pointer is taken before the unique_ptr is handed over, since afterwards the test has
    // no other way to read the recorded calls. It is valid only as long as the form lives, which
    // is why cleanup clears it.
    platform.soundService = [this] {
        auto service = std::make_unique<FakeSoundService>();
        m_sound = service.get();
        return service;
    };
    m_form = std::make_unique<TForm1>(std::move(platform));
    m_form->show();
    // The clicks are aimed at real widget positions, and clickControl insists on visible controls,
    // so the window has to be on screen before a test starts.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    // Stops at once if the port reports an error, instead of letting each byte comparison fail
    // later for a less obvious reason.
    QVERIFY(!m_form->findChild<TComm *>("Comm1")->errorFlag());
}

void TestCatalogue::cleanup()
{
    // The form goes first, while the terminal pair still exists for its port. Destroying it also
    // ends the fake sound service, so m_sound is dangling until the next statement clears it.
    // Resetting is harmless if init failed before the form was made.
    m_form.reset();
    m_sound = nullptr;
    m_pty.reset();
}

// Looks each name up as a line edit first and as a spin box second; a name that is neither fails
// the row, so a mistyped control name cannot pass unnoticed. Setting values here is not expected
// to send anything: the tests compare the complete line content after the click.
void TestCatalogue::fill(const Inputs &inputs)
{
    for (auto it = inputs.cbegin(); it != inputs.cend(); ++it) {
        if (auto *edit = m_form->findChild<QLineEdit *>(it.key())) {
            edit->setText(it.value().toString());
            QCOMPARE(edit->text(), it.value().toString()); // the edit's own limit did not cut it
        } else if (auto *spin = m_form->findChild<QSpinBox *>(it.key())) {
            spin->setValue(it.value().toInt());
        } else {
            QFAIL(qPrintable(QStringLiteral("no input named %1").arg(it.key())));
        }
    }
}

void TestCatalogue::showPageOf(QWidget *control)
{
    auto *notebook = m_form->findChild<QTabWidget *>(QStringLiteral("TabbedNotebook1"));
    QVERIFY(notebook);
    // Climbs from the control through its parents until one of them is a page of the notebook.
    // indexOf gives -1 for a widget that is no page. A control outside the notebook matches
    // nothing up to the top window, and the current page then stays as it is.
    for (QWidget *w = control; w; w = w->parentWidget()) {
        if (const int page = notebook->indexOf(w); page >= 0) {
            notebook->setCurrentIndex(page);
            break;
        }
    }
}

// item: the radio item to pick, or -1; checkedAfter: the check box's state after the click, or -1.
void TestCatalogue::clickControl(const QString &name, int item, int checkedAfter)
{
    QWidget *control = m_form->findChild<QWidget *>(name);
    QVERIFY2(control, qPrintable(name));
    showPageOf(control);
    QVERIFY(control->isVisible());

    // The kind of widget decides how it is clicked: a radio group needs the click on one of its
    // item buttons, a check box needs a known state beforehand, and the rest, Label30 included,
    // get a plain mouse click in their centre.
    if (auto *group = qobject_cast<RadioGroup *>(control)) {
        QRadioButton *radio = group->item(item);
        QVERIFY(radio);
        QTest::mouseClick(radio, Qt::LeftButton);
        QCOMPARE(group->ItemIndex(), item);
    } else if (auto *box = qobject_cast<QCheckBox *>(control)) {
        // Starting from the opposite state makes the one click end in the wanted state whatever
        // the form's default is. For checkedAfter 1 the box is first cleared, and the click then
        // checks it.
        box->setChecked(!checkedAfter); // a programmatic change sends nothing
        box->click();
        QCOMPARE(box->isChecked(), bool(checkedAfter));
    } else {
        QTest::mouseClick(control, Qt::LeftButton);
    }
}

// Must come before the action under test, and ends by clearing the received bytes, so that a later
// comparison with an empty array covers that action alone.
void TestCatalogue::sendBefore()
{
    clickControl(QStringLiteral("Button1"), -1, -1);
    QVERIFY(m_pty->waitForBytes(2));
    QCOMPARE(receivedAfterQuiet(), QByteArray(kBefore));
    m_pty->clearReceived();
}

// Waiting for a pause rather than for a byte count is what lets the tests notice surplus bytes,
// and what gives an empty result its meaning: without the wait, a late send would be missed.
QByteArray TestCatalogue::receivedAfterQuiet()
{
    m_pty->waitForQuiet(60);
    return m_pty->receivedBytes();
}

// The four lambdas fill the same six columns for different kinds of control and put -1 or an empty
// map where a column does not apply. The row name comes from the control for the first three and
// is given by hand for typed, because one button can have several rows there.
void TestCatalogue::sendsWhatEachControlStands_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<int>("item");         // radio item to pick, -1 for none
    QTest::addColumn<int>("checkedAfter"); // check box state after the click, -1 for none
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<Inputs>("fieldsAfter"); // edit texts after the click

    // The bytes arrive as a C string, so a command with a zero byte in it cannot be given this
    // way; the conversion stops at the first zero.
    const auto fixed = [](const char *control, const char *bytes) {
        QTest::newRow(control) << QString::fromLatin1(control) << Inputs() << -1 << -1 << QByteArray(bytes) << Inputs();
    };
    const auto toggle = [](const char *control, bool checked, const QByteArray &bytes) {
        QTest::addRow("%s %s", control, checked ? "checked" : "unchecked")
            << QString::fromLatin1(control) << Inputs() << -1 << int(checked) << bytes << Inputs();
    };
    const auto choice = [](const char *control, int item, const QByteArray &bytes) {
        QTest::addRow("%s item %d", control, item)
            << QString::fromLatin1(control) << Inputs() << item << -1 << bytes << Inputs();
    };
    const auto typed = [](const char *row, const char *control, const Inputs &inputs, const QByteArray &bytes,
                          const Inputs &after = {}) {
        QTest::newRow(row) << QString::fromLatin1(control) << inputs << -1 << -1 << bytes << after;
    };

    // Main area
    fixed("Button1", "D1");
    fixed("Button2", "D2");
    fixed("Button3", "D3");
    fixed("Button4", "D4");
    fixed("Button5", "D5");
    fixed("Button6", "D6");
    fixed("Button7", "D7");
    fixed("Button44", "D8");
    fixed("Button49", "D9");
    fixed("Button8", "*");
    fixed("Button14", "V");
    fixed("Button15", "8");
    fixed("Button16", "4");
    fixed("Button17", "6");
    fixed("Button18", "2");
    fixed("Button22", "X");
    fixed("Button23", "W");
    fixed("Button24", "Y");
    fixed("Button54", "M1");
    fixed("Button55", "M2");
    fixed("Button73", "M3");
    fixed("Button13", "@Y");
    fixed("Button12", "SY");
    toggle("CheckBox13", false, "!10");
    toggle("CheckBox13", true, "!11");

    // Main
    choice("RadioGroup8", 0, "J11");
    choice("RadioGroup8", 1, "J10");
    choice("RadioGroup9", 0, "J20");
    choice("RadioGroup9", 1, "J21");
    choice("RadioGroup10", 0, "J30");
    choice("RadioGroup10", 1, "J31");
    choice("RadioGroup11", 0, "J60");
    choice("RadioGroup11", 1, "J61");

    // Ident
    typed("ID1 empty: L1 and CR", "Button9", {{"Edit2", ""}}, "L1\r");
    typed("ID1", "Button9", {{"Edit2", "OE3ABC/P"}}, "L1OE3ABC/P\r");
    typed("ID2", "Button10", {{"Edit3", "id two"}}, "L2id two\r");
    typed("ID3", "Button11", {{"Edit4", "ID3"}}, "L3ID3\r");
    // Leading and trailing spaces are part of the text and have to reach the line.
    typed("ID4", "Button19", {{"Edit5", " 4 "}}, "L4 4 \r");
    typed("LOC", "Button30", {{"Edit7", "JN76GB"}}, "L5JN76GB\r");
    typed("QTH of 18", "Button29", {{"Edit6", "Ljubljana, Vrhnika"}}, "L6Ljubljana, Vrhnika\r");
    typed("Code", "Button31", {{"Edit8", "1234"}}, "L71234\r");

    // Title
    typed("title line 1 of 27 keeps CR", "Button32", {{"Edit9", QString(27, u'a')}}, "L9" + QByteArray(27, 'a') + "\r");
    typed("title line 1 of 28: 30 bytes, no CR", "Button32", {{"Edit9", QString(28, u'b')}}, "L9" + QByteArray(28, 'b'));
    typed("title line 2", "Button33", {{"Edit10", "Second"}}, "L0Second\r");
    toggle("CheckBox5", true, "J41");
    toggle("CheckBox5", false, "J40");
    toggle("CheckBox6", true, "J51");
    toggle("CheckBox6", false, "J50");

    // Time
    typed("date and time of 12", "Button52", {{"Edit1", "240229235958"}}, "O1240229235958\r");
    typed("page-6 text", "Button51", {{"Edit22", "PAGE six"}}, "L8PAGE six\r");
    fixed("Button53", "O5");
    toggle("CheckBox1", true, "K71");
    toggle("CheckBox1", false, "K70");
    toggle("CheckBox2", true, "K81");
    toggle("CheckBox2", false, "K80");
    toggle("CheckBox15", true, "K91");
    toggle("CheckBox15", false, "K90");
    toggle("CheckBox8", true, "O91");
    toggle("CheckBox8", false, "O90");
    choice("RadioGroup1", 0, "O80");
    choice("RadioGroup1", 1, "O81");
    choice("RadioGroup3", 0, "O70");
    choice("RadioGroup3", 1, "O71");

    // R&S
    toggle("CheckBox17", true, "K11");
    toggle("CheckBox17", false, "K10");
    toggle("CheckBox18", true, "K21");
    toggle("CheckBox18", false, "K20");
    toggle("CheckBox9", true, "K31");
    toggle("CheckBox9", false, "K30");
    toggle("CheckBox10", true, "K41");
    toggle("CheckBox10", false, "K40");
    toggle("CheckBox11", true, "K51");
    toggle("CheckBox11", false, "K50");
    toggle("CheckBox12", true, "K61");
    toggle("CheckBox12", false, "K60");

    // Create
    fixed("Button26", "A");
    fixed("Button27", "E");
    fixed("Button28", "F");
    toggle("CheckBox4", true, "G1");
    toggle("CheckBox4", false, "G0");
    toggle("CheckBox3", true, "B1");
    toggle("CheckBox3", false, "B0");
    toggle("CheckBox7", true, "N1");
    toggle("CheckBox7", false, "N0");
    typed("Char colour 5", "Button47", {{"SpinEdit2", 5}}, "C15");
    typed("Back colour 0", "Button45", {{"SpinEdit3", 0}}, "C30");
    typed("Border colour 7", "Button46", {{"SpinEdit4", 7}}, "C27");
    typed("video background colour 3", "Button48", {{"SpinEdit5", 3}}, "C43");
    typed("zoom L 0 3/0", "Button43", {{"Edit15", "3"}, {"Edit16", "0"}}, "Z030");
    typed("zoom L1-9 1/2", "Button40", {{"Edit17", "1"}, {"Edit18", "2"}}, "Z112");
    typed("zoom L10 0/3", "Button41", {{"Edit19", "0"}, {"Edit20", "3"}}, "Z203");
    // The two numbers travel as raw byte values, not as digits. The second byte happens to equal
    // CR, yet it is a coordinate here, and the command has no CR of its own.
    typed("binary start 10/13: 13 is data", "Button37", {{"Edit11", "10"}, {"Edit12", "13"}}, "P\x0a\x0d");
    // The explicit length of 3 is needed because a QByteArray made from the bare literal would end
    // after the P.
    typed("binary start 0/0: two zero bytes", "Button37", {{"Edit11", "0"}, {"Edit12", "0"}}, QByteArray("P\0\0", 3));
    // Shows which spellings count as a number, a leading space or a plus sign, and that the field
    // is rewritten in plain form once the number is accepted.
    typed("binary start ' 7'/'+07' rewritten as 7", "Button37", {{"Edit11", " 7"}, {"Edit12", "+07"}},
          "P\x07\x07", {{"Edit11", "7"}, {"Edit12", "7"}});
    // Unlike the binary start, this command takes its two texts as they stand: no range check, no
    // rewriting, and even the space before the x is sent.
    typed("ASCII start unchecked", "Button61", {{"Edit24", "99"}, {"Edit25", " x"}}, "p99, x",
          {{"Edit24", "99"}, {"Edit25", " x"}});
    // The 30-byte limit again: 1 for the p, 20 digits and 1 comma leave room for only 8 of the 20
    // characters in the second field.
    typed("ASCII start cut to 30", "Button61", {{"Edit24", QString(20, u'1')}, {"Edit25", QString(20, u'2')}},
          "p" + QByteArray(20, '1') + "," + QByteArray(8, '2'));
    // The dollar sign marks a hexadecimal number: 1E is 16 + 14 = 30. The value is sent as decimal
    // text, and the field shows the decimal form afterwards.
    typed("picture position $1E rewritten as 30", "Button62", {{"Edit26", "$1E"}, {"Edit27", "17"}}, "r30,17",
          {{"Edit26", "30"}, {"Edit27", "17"}});
    typed("STV code 127", "Button39", {{"Edit13", "127"}}, "Q127");
    typed("ASCII empty: T alone", "Button38", {{"Edit14", ""}}, "T");
    typed("ASCII character", "Button38", {{"Edit14", "k"}}, "Tk");
    // One character must give one byte. In UTF-8 this letter would take two, so the row fails if
    // the text is encoded that way.
    typed("ASCII Latin-1 character as its byte", "Button38", {{"Edit14", QString::fromUtf8("é")}}, "T\xE9");
    typed("TEXT of 28 keeps CR", "Button50", {{"Edit21", QString(28, u't')}}, "U" + QByteArray(28, 't') + "\r");
    fixed("Button57", "O2");
    fixed("Button58", "O3");
    fixed("Button59", "O4");

    // Service
    fixed("Button34", "$1");
    fixed("Button35", "$8");
    fixed("Button36", "$0");
    fixed("Button25", "H");
    fixed("Button56", "O5");
    typed("free line empty: CR alone", "Button60", {{"Edit23", ""}}, "\r");
    typed("free line as typed", "Button60", {{"Edit23", " Z13 "}}, " Z13 \r");
    // The 30 letters use up the whole limit, so both the remaining GHIJK and the CR are dropped.
    typed("free line of 35: first 30", "Button60", {{"Edit23", QString(30, u'f') + "GHIJK"}}, QByteArray(30, 'f'));

    // About
    fixed("Label30", "I");
}

// Runs one row of the catalogue. The buffer is compared as well as the line, which shows that it
// holds the command after cutting, with its zero bytes and CR intact.
void TestCatalogue::sendsWhatEachControlStands()
{
    QFETCH(QString, control);
    QFETCH(Inputs, inputs);
    QFETCH(int, item);
    QFETCH(int, checkedAfter);
    QFETCH(QByteArray, expected);
    QFETCH(Inputs, fieldsAfter);

    fill(inputs);
    clickControl(control, item, checkedAfter);
    // Waits for the expected amount first, so that the pause looked for next cannot be the one
    // before the first byte arrives.
    QVERIFY(m_pty->waitForBytes(expected.size()));
    QCOMPARE(receivedAfterQuiet(), expected);
    QCOMPARE(m_form->property("CommandBuffer").toByteArray(), expected);
    for (auto it = fieldsAfter.cbegin(); it != fieldsAfter.cend(); ++it)
        QCOMPARE(m_form->findChild<QLineEdit *>(it.key())->text(), it.value().toString());
}

void TestCatalogue::sendsNothingWhenNoItemChosen_data()
{
    QTest::addColumn<QString>("group");
    for (const char *group : {"RadioGroup8", "RadioGroup9", "RadioGroup10", "RadioGroup11", "RadioGroup1", "RadioGroup3"})
        QTest::newRow(group) << QString::fromLatin1(group);
}

// Emits the group's clicked signal directly, so the outcome does not depend on where a mouse click
// would land. With ItemIndex at -1 there is no code to send, and both the line and the buffer must
// stay as sendBefore left them.
void TestCatalogue::sendsNothingWhenNoItemChosen()
{
    QFETCH(QString, group);
    auto *radioGroup = m_form->findChild<RadioGroup *>(group);
    QVERIFY(radioGroup);
    QCOMPARE(radioGroup->ItemIndex(), -1);
    sendBefore();
    // A click on the group's frame, outside its items.
    emit radioGroup->clicked();
    QCOMPARE(receivedAfterQuiet(), QByteArray());
    QCOMPARE(m_form->property("CommandBuffer").toByteArray(), QByteArray(kBefore));
}

// One message is expected for each bad value, X before Y, and a bad X does not keep Y from being
// checked. Fields not listed in fieldsAfter are not compared.
void TestCatalogue::refusesBadInputWithAMessage_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<Inputs>("fieldsAfter");

    const QString x = QStringLiteral("X - out of range !");
    const QString y = QStringLiteral("Y - out of range !");
    const QString date = QStringLiteral("ERROR: Date&Time LENGTH not match!");

    QTest::newRow("date of 11") << "Button52" << Inputs{{"Edit1", "24022923595"}} << QStringList{date} << Inputs{};
    QTest::newRow("date of 13") << "Button52" << Inputs{{"Edit1", "2402292359580"}} << QStringList{date} << Inputs{};
    QTest::newRow("zoom 4 in X, a sign alone in Y") << "Button43" << Inputs{{"Edit15", "4"}, {"Edit16", "+"}}
                                              << QStringList{x, y} << Inputs{{"Edit15", "4"}, {"Edit16", "+"}};
    QTest::newRow("zoom X fails, Y passes")
        << "Button40" << Inputs{{"Edit17", "4"}, {"Edit18", "2"}} << QStringList{x} << Inputs{{"Edit17", "4"}, {"Edit18", "2"}};
    QTest::newRow("zoom 4/7: both, X first") << "Button41" << Inputs{{"Edit19", "4"}, {"Edit20", "7"}}
                                             << QStringList{x, y} << Inputs{{"Edit19", "4"}, {"Edit20", "7"}};
    // A space after the digits makes the text no number, while one before them is accepted
    // elsewhere in these tests. Y is still rewritten from +27 to 27 although X failed and nothing
    // is sent. Together with the next row this puts the upper limit of Y at 27.
    QTest::newRow("binary start '7 ' is no number; Y rewritten")
        << "Button37" << Inputs{{"Edit11", "7 "}, {"Edit12", "+27"}} << QStringList{x}
        << Inputs{{"Edit11", "7 "}, {"Edit12", "27"}};
    // A leading zero does not mean octal: 010 is read as ten and rewritten as 10.
    QTest::newRow("binary start Y 28") << "Button37" << Inputs{{"Edit11", "010"}, {"Edit12", "28"}} << QStringList{y}
                                       << Inputs{{"Edit11", "10"}, {"Edit12", "28"}};
    // Marks the lower edge of Y for the picture position: 16 is refused here, whereas 17 is sent
    // by a row of sendsWhatEachControlStands. The row after this one shows that 31 is too high.
    QTest::newRow("picture Y 16") << "Button62" << Inputs{{"Edit26", "10"}, {"Edit27", "16"}} << QStringList{y}
                                  << Inputs{{"Edit27", "16"}};
    QTest::newRow("picture Y 31") << "Button62" << Inputs{{"Edit26", "50"}, {"Edit27", "31"}} << QStringList{y}
                                  << Inputs{{"Edit27", "31"}};
    // The number is 10 to the 40th plus 30. Since 10 to the 40th is a multiple of 2 to the 32nd,
    // arithmetic that wraps at 32 bits would arrive at 30, an X the picture position accepts. The
    // row therefore tells a real overflow check from a silent wrap.
    QTest::newRow("picture X of 40 digits") << "Button62" << Inputs{{"Edit26", QString(38, u'0').prepend(u'1') + "30"}, {"Edit27", " 20"}}
                                            << QStringList{x} << Inputs{{"Edit27", "20"}};
    QTest::newRow("STV code 128") << "Button39" << Inputs{{"Edit13", "128"}} << QStringList{x} << Inputs{{"Edit13", "128"}};
    // An empty field is refused as out of range, unlike the colour boxes, where cleared text reads
    // as 0.
    QTest::newRow("STV code empty") << "Button39" << Inputs{{"Edit13", ""}} << QStringList{x} << Inputs{{"Edit13", ""}};
}

void TestCatalogue::refusesBadInputWithAMessage()
{
    QFETCH(QString, control);
    QFETCH(Inputs, inputs);
    QFETCH(QStringList, messages);
    QFETCH(Inputs, fieldsAfter);

    fill(inputs);
    // The date command is put into the buffer before its length is judged, so the buffer does not
    // keep the earlier command in that case. keepsAnUnsentDateInTheBuffer checks what it holds
    // instead.
    const bool isDate = control == u"Button52";
    sendBefore();
    QList<SeenBox> seen;
    // Has to be set up before the click, because the boxes open while the click is still being
    // handled and would otherwise wait for a user.
    acceptMessageBoxes(&seen, int(messages.size()));
    clickControl(control, -1, -1);

    QStringList texts;
    for (const SeenBox &box : seen) {
        texts << box.text;
        QCOMPARE(box.title, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    }
    QCOMPARE(texts, messages);
    QCOMPARE(receivedAfterQuiet(), QByteArray());
    if (!isDate)
        QCOMPARE(m_form->property("CommandBuffer").toByteArray(), QByteArray(kBefore));
    for (auto it = fieldsAfter.cbegin(); it != fieldsAfter.cend(); ++it)
        QCOMPARE(m_form->findChild<QLineEdit *>(it.key())->text(), it.value().toString());
}

// A date of 10 characters is refused with one message and nothing goes out, yet the buffer holds
// the full command: O1, the 10 characters and a CR.
void TestCatalogue::keepsAnUnsentDateInTheBuffer()
{
    fill({{"Edit1", "2402292359"}});
    QList<SeenBox> seen;
    acceptMessageBoxes(&seen);
    clickControl(QStringLiteral("Button52"), -1, -1);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(receivedAfterQuiet(), QByteArray());
    QCOMPARE(m_form->property("CommandBuffer").toByteArray(), QByteArray("O12402292359\r"));
}

// The ways text can get into a line edit in this test. They are tried separately because a filter
// on one of them, such as the clipboard, would not stop text coming in by another.
enum class Entry { Paste, Insert, Drop };

void TestCatalogue::keepsControlCharactersOutOfCommands_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("button");
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QByteArray>("expected");

    // If the CR got through, the line would carry L1X, a CR and then $8, which is the command
    // Button35 sends. With the CR removed, the rest stays ordinary text of the first command.
    const QString secondCommand = QStringLiteral("X\r$8");
    QTest::newRow("ID1: pasted CR would start a second command")
        << "Edit2" << "Button9" << Entry::Paste << secondCommand << "X$8" << QByteArray("L1X$8\r");
    QTest::newRow("ID1: inserted CR") << "Edit2" << "Button9" << Entry::Insert << secondCommand << "X$8"
                                      << QByteArray("L1X$8\r");
    QTest::newRow("ID1: dropped CR") << "Edit2" << "Button9" << Entry::Drop << secondCommand << "X$8"
                                     << QByteArray("L1X$8\r");
    // The length of 9 carries the text past its embedded zero character to the exclamation mark.
    // CR, LF, ESC and NUL go, and the space after ESC stays.
    QTest::newRow("free line: CR LF, ESC, NUL")
        << "Edit23" << "Button60" << Entry::Paste << QString::fromLatin1("K7\r\n\x1b 1\0!", 9) << "K7 1!"
        << QByteArray("K7 1!\r");
    QTest::newRow("title: tab, DEL, C1 control") << "Edit9" << "Button32" << Entry::Paste
                                                 << QStringLiteral("a\tb\x7f\u0085c") << "abc" << QByteArray("L9abc\r");
    QTest::newRow("text: a line of its own") << "Edit21" << "Button50" << Entry::Drop << "\nHELLO\n" << "HELLO"
                                             << QByteArray("UHELLO\r");
    QTest::newRow("printable text stays as it is") << "Edit23" << "Button60" << Entry::Paste << " Z13 $8 " << " Z13 $8 "
                                                   << QByteArray(" Z13 $8 \r");
}

void TestCatalogue::keepsControlCharactersOutOfCommands()
{
    QFETCH(QString, edit);
    QFETCH(QString, button);
    QFETCH(Entry, entry);
    QFETCH(QString, text);
    QFETCH(QString, kept);
    QFETCH(QByteArray, expected);

    auto *field = m_form->findChild<QLineEdit *>(edit);
    QVERIFY(field);
    showPageOf(field);
    // Emptied first so that the field's content afterwards comes from this entry alone.
    field->clear();
    switch (entry) {
    case Entry::Paste:
        QApplication::clipboard()->setText(text);
        field->paste();
        break;
    case Entry::Insert:
        field->insert(text);
        break;
    case Entry::Drop: {
        // Can live on the stack because sendEvent delivers each event before it returns. Enter and
        // move precede the drop, as they do in a real drag.
        QMimeData data;
        data.setText(text);
        const QPoint at = field->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &drop);
        break;
    }
    }
    // Checked before the button is clicked, to show that the characters are already removed in the
    // field and not only when the command is put together.
    QCOMPARE(field->text(), kept);

    clickControl(button, -1, -1);
    QVERIFY(m_pty->waitForBytes(expected.size()));
    QCOMPARE(receivedAfterQuiet(), expected);
}

// The starting value 5 is in none of the expected codes, so a box that fell back to its previous
// value, as a plain QSpinBox does with unusable text, would be noticed. Cleared or non-numeric
// text has to count as 0, and numbers are held within 0 to 7.
void TestCatalogue::readsTheColourAsTypedWhenClicked_data()
{
    QTest::addColumn<QString>("spin");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("expected");

    // Every box holds 5 before the user types.
    QTest::newRow("Char: cleared reads as 0") << "SpinEdit2" << "Button47" << "" << QByteArray("C10");
    QTest::newRow("Char: 12 is held at 7") << "SpinEdit2" << "Button47" << "12" << QByteArray("C17");
    QTest::newRow("Bord.: 9 is held at 7") << "SpinEdit4" << "Button46" << "9" << QByteArray("C27");
    QTest::newRow("Back: 3") << "SpinEdit3" << "Button45" << "3" << QByteArray("C33");
    QTest::newRow("ViBck: no number reads as 0") << "SpinEdit5" << "Button48" << "x" << QByteArray("C40");
    QTest::newRow("ViBck: below 0 is held at 0") << "SpinEdit5" << "Button48" << "-3" << QByteArray("C40");
}

void TestCatalogue::readsTheColourAsTypedWhenClicked()
{
    QFETCH(QString, spin);
    QFETCH(QString, button);
    QFETCH(QString, typed);
    QFETCH(QByteArray, expected);

    auto *box = m_form->findChild<QSpinBox *>(spin);
    QVERIFY(box);
    showPageOf(box);
    box->setValue(5);
    // Typed into the box the way a user does: select what is there, type over it.
    box->setFocus();
    box->selectAll();
    // Needed for the row with empty text: typing nothing over a selection would leave the old 5 in
    // place.
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, typed);
    // Makes sure the box took the keystrokes unchanged, even 12, x or -3. Without this, a row
    // could pass because the box had refused the input while it was typed.
    QCOMPARE(box->cleanText(), typed);

    clickControl(button, -1, -1);
    QVERIFY(m_pty->waitForBytes(expected.size()));
    QCOMPARE(receivedAfterQuiet(), expected);
}

// The column first is the code of item 0 and second that of item 1.
void TestCatalogue::sendsAChoiceOnlyWhenItChanges_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("RadioGroup8") << "RadioGroup8" << QByteArray("J11") << QByteArray("J10");
    QTest::newRow("RadioGroup9") << "RadioGroup9" << QByteArray("J20") << QByteArray("J21");
    QTest::newRow("RadioGroup10") << "RadioGroup10" << QByteArray("J30") << QByteArray("J31");
    QTest::newRow("RadioGroup11") << "RadioGroup11" << QByteArray("J60") << QByteArray("J61");
    QTest::newRow("RadioGroup1") << "RadioGroup1" << QByteArray("O80") << QByteArray("O81");
    QTest::newRow("RadioGroup3") << "RadioGroup3" << QByteArray("O70") << QByteArray("O71");
}

void TestCatalogue::sendsAChoiceOnlyWhenItChanges()
{
    QFETCH(QString, group);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);

    auto *radioGroup = m_form->findChild<RadioGroup *>(group);
    QVERIFY(radioGroup);
    showPageOf(radioGroup);
    QRadioButton *item0 = radioGroup->item(0);
    QRadioButton *item1 = radioGroup->item(1);
    // Sends go out before the click returns, so any send of the repeated clicks would show up
    // between the others.
    QTest::mouseClick(item0, Qt::LeftButton);
    QTest::mouseClick(item0, Qt::LeftButton);
    QTest::mouseClick(item1, Qt::LeftButton);
    QTest::mouseClick(item1, Qt::LeftButton);
    QCOMPARE(radioGroup->ItemIndex(), 1);
    // A click on the frame sends the chosen item's code, as it always did.
    QTest::mouseClick(radioGroup, Qt::LeftButton, {}, QPoint(2, radioGroup->height() - 2));
    // A choice the program makes is no user's choice: the next click on that item is a change.
    radioGroup->setItemIndex(0);
    QTest::mouseClick(item1, Qt::LeftButton);

    // For RadioGroup8 this is J11J10J10J10: the first click on item 0, the first on item 1, the
    // click on the frame, and the last click on item 1. The two repeated clicks and setItemIndex
    // add nothing.
    const QByteArray expected = first + second + second + second;
    QVERIFY(m_pty->waitForBytes(expected.size()));
    QCOMPARE(receivedAfterQuiet(), expected);
}

// Relies on the form having asked for its sound service while init built it. The exact list
// comparison means that going back to the default sound must not play anything: one SystemStart
// event is the only call allowed.
void TestCatalogue::versionQueryPlaysTheStartSoundThenGoesBackToDefault()
{
    QVERIFY(m_sound);
    clickControl(QStringLiteral("Label30"), -1, -1);
    QVERIFY(m_pty->waitForBytes(1));
    QCOMPARE(receivedAfterQuiet(), QByteArray("I"));
    QCOMPARE(m_sound->calls, (QList<SoundCall>{{SoundCall::Kind::Event, QStringLiteral("SystemStart"), {}}}));
    QCOMPARE(m_form->findChild<TSoundFX *>("SoundFX1")->Sound(), TSoundFX::TFXSound::SystemDefault);
}

// Creates the QApplication that the widgets and the clipboard need. The class with Q_OBJECT is
// defined in a .cpp file, so its generated moc code has to be included after it.
QTEST_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
