// SPDX-License-Identifier: GPL-3.0-or-later
// What a screen reader hears of the window: every control it can reach has a name, and names
// read as words.
#include "Accessibility.h"
#include "Fonts.h"
#include "Kavelwin.h"
#include "ShownForm.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <memory>

namespace {
// Asks the accessibility interface and not the widget's own property, so names that Qt derives
// from a caption or a buddy label count too. An object without an interface gives an empty string,
// which faultOf() reports as no name.
QString accessibleName(QObject *object)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

// What a name must not be: empty, padded, letter-spaced, or with a doubled ampersand.
QString faultOf(const QString &name)
{
    // One character followed by at least two more, each after a single blank: M I X matches, while
    // two letters such as R S do not.
    static const QRegularExpression spaced(QStringLiteral("\\b\\w(?: \\w){2,}\\b"));
    if (name.isEmpty())
        return QStringLiteral("no name");
    // simplified() trims the ends and shrinks runs of blanks to one, so a double blank inside a
    // name counts as padded too.
    if (name != name.simplified())
        return QStringLiteral("padded");
    if (spaced.match(name).hasMatch())
        return QStringLiteral("letter-spaced");
    // Qt captions write two ampersands to draw one, and a reader should be given the one.
    if (name.contains(QStringLiteral("&&")))
        return QStringLiteral("doubled ampersand");
    // An empty string means no fault, which is what the callers test for.
    return {};
}

// Falls back to the class name, so that a failure message still says something about a widget
// without an object name.
QString describe(const QWidget *widget)
{
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName();
}
} // namespace

// All tests share one form, made once before the first. They just read from it, so their order
// does not matter.
class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void speaksCaptionsAsWords_data();
    void speaksCaptionsAsWords();

    void windowIsNamedAfterTheProgram();
    void namesEntriesFromWhatStandsBesideThem_data();
    void namesEntriesFromWhatStandsBesideThem();
    void everyEntryHasANameOfItsOwn();
    void everyFocusableControlHasAName();
    void tabsReadAsWords();
    void labelsTellWhichBoxTheyLabel();
    void captionsAsDrawnStayAsTheyAre();
    void hintsAreReadAsWordsToo();
    void buttonsOfOneCaptionAreNamedByTheirRow_data();
    void buttonsOfOneCaptionAreNamedByTheirRow();
    void everyControlWithAHintHasADescription();

private:
    // Finds a child by object name and type. The result is null if no child has both.
    template<typename T = QWidget>
    T *control(const char *name) const
    {
        return m_form->findChild<T *>(QLatin1String(name));
    }

    std::unique_ptr<TForm1> m_form;
};

void TestAccessibility::initTestCase()
{
    m_form = showForm(QStringLiteral("tst_accessibility"));
    // The form may come back null, and no test could run without it.
    QVERIFY(m_form);
}

void TestAccessibility::cleanupTestCase()
{
    // Widgets have to be gone before the application object is.
    m_form.reset();
}

void TestAccessibility::speaksCaptionsAsWords_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("spoken");
    // Single letters with blanks between them are joined and then set in ordinary capitals: N O R
    // M A L becomes Normal.
    QTest::newRow("letter-spaced") << "N O R M A L" << "Normal";
    QTest::newRow("short letter-spaced") << "M I X" << "Mix";
    QTest::newRow("leading blank") << " BEEP" << "Beep";
    QTest::newRow("capitals as a word") << "QUIT" << "Quit";
    QTest::newRow("word and lower case") << "SAVE all" << "Save all";
    QTest::newRow("inner blanks") << "Time  P1" << "Time P1";
    QTest::newRow("spaced columns") << " ADC scan      P3" << "ADC scan P3";
    QTest::newRow("loose question mark") << "Colors ?" << "Colors?";
    // Compare with QUIT above: both are written all in capitals, but EEPROM has to stay as it is
    // because it is no word.
    QTest::newRow("abbreviation kept") << "EEPROM" << "EEPROM";
    QTest::newRow("abbreviation with apostrophe") << "CMD's ?" << "CMD's?";
    QTest::newRow("abbreviation and word") << "Bus SCAN" << "Bus Scan";
    QTest::newRow("digits stay") << "ID1" << "ID1";
    QTest::newRow("page number") << "PAGE-6 text" << "Page-6 text";
    QTest::newRow("on and off") << "Display ON/OFF" << "Display On/Off";
    QTest::newRow("range") << "X : 0..10" << "X: 0 to 10";
    // The brackets go, the two dots become "to", and the small first letter stays small, so a
    // caption is not capitalised as a sentence.
    QTest::newRow("range in brackets") << "enter TEXT [0..27]" << "enter Text 0 to 27";
    QTest::newRow("trailing blank") << "Set RTC " << "Set RTC";
    QTest::newRow("padded on both sides") << " SCRIPT files " << "Script files";
    // A letter is drawn to the number behind it, L 0 to L0. In the next row the colon keeps X and
    // its range apart.
    QTest::newRow("letter set apart from its number") << "L 0" << "L0";
    QTest::newRow("letter and range kept apart") << "X: 0..3" << "X: 0 to 3";
    // Neither the ampersand nor the capitals may change here, as this caption is also the name of
    // a tab.
    QTest::newRow("two letters are no spacing") << "R&S" << "R&S";
    QTest::newRow("plain words unchanged") << "Video Identifier & Generator" << "Video Identifier & Generator";
    QTest::newRow("empty") << "" << "";
}

void TestAccessibility::speaksCaptionsAsWords()
{
    QFETCH(QString, caption);
    QFETCH(QString, spoken);
    QCOMPARE(spokenText(caption), spoken);
}

void TestAccessibility::windowIsNamedAfterTheProgram()
{
    // The name is the bare program name, without the version and the padding that the window title
    // carries.
    QCOMPARE(accessibleName(m_form.get()), QStringLiteral("KAVELwin"));
    // The title bar keeps its blanks.
    QVERIFY(m_form->windowTitle().startsWith(QStringLiteral(" KAVELwin   v2.00  ")));
}

void TestAccessibility::namesEntriesFromWhatStandsBesideThem_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::newRow("label left of it") << "Edit2" << "ID1";
    QTest::newRow("label in another column") << "Edit8" << "Code";
    QTest::newRow("label with a trailing blank") << "Edit1" << "Set RTC";
    QTest::newRow("label in capitals") << "Edit22" << "Page-6 text";
    QTest::newRow("line number") << "Edit10" << "Title line 2";
    // Such a name has two parts: the caption of the row's button, AStart, and the entry's own hint
    // with its range spoken as words, Y: 0 to 27.
    QTest::newRow("row button and hint") << "Edit25" << "AStart Y: 0 to 27";
    QTest::newRow("row label and hint") << "Edit18" << "L1-9 Y: 0 to 3";
    QTest::newRow("padded row label") << "Edit15" << "L0 X: 0 to 3";
    // Nothing beside this entry names it, so the hint has to serve as the whole name.
    QTest::newRow("hint alone") << "Edit13" << "STV chr Code 0 to 127";
    QTest::newRow("spin edit") << "SpinEdit4" << "Character border color";
    QTest::newRow("free command line") << "Edit23" << "Command line";
}

void TestAccessibility::namesEntriesFromWhatStandsBesideThem()
{
    QFETCH(QString, control);
    QFETCH(QString, name);
    QWidget *widget = m_form->findChild<QWidget *>(control);
    QVERIFY(widget);
    QCOMPARE(accessibleName(widget), name);
}

// Two entries with the same name could not be told apart by ear, so a repeated name is a fault
// like an empty one. Faults are collected and reported together, so one run shows them all.
void TestAccessibility::everyEntryHasANameOfItsOwn()
{
    QHash<QString, QString> owners;
    QStringList faults;
    QList<QWidget *> entries;
    for (QLineEdit *edit : m_form->findChildren<QLineEdit *>()) {
        // Each QSpinBox contains a line edit that findChildren() returns as well. The prefix keeps
        // these inner boxes out; the spin boxes themselves are added below.
        if (edit->objectName().startsWith(QStringLiteral("Edit")))
            entries.append(edit);
    }
    for (QSpinBox *spin : m_form->findChildren<QSpinBox *>())
        entries.append(spin);
    // 27 line edits and 4 spin edits. The numbers must follow when the form gains or loses an
    // entry; without this check a search that found nothing would pass.
    QCOMPARE(entries.size(), 27 + 4);
    for (QWidget *entry : entries) {
        const QString name = accessibleName(entry);
        if (const QString fault = faultOf(name); !fault.isEmpty())
            faults.append(QStringLiteral("%1: %2").arg(entry->objectName(), fault));
        else if (owners.contains(name))
            faults.append(QStringLiteral("%1 and %2 both \"%3\"").arg(owners.value(name), entry->objectName(), name));
        // Replaces an earlier owner, so a third entry of the same name is reported together with
        // the second.
        owners.insert(name, entry->objectName());
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u", ")));
}

void TestAccessibility::everyFocusableControlHasAName()
{
    QStringList faults;
    for (QWidget *widget : m_form->findChildren<QWidget *>()) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        // Controls the keyboard cannot reach are left out, as are widgets without an accessibility
        // interface.
        if (!face || !face->state().focusable)
            continue;
        // The spin edits' inner text boxes are parts of their spin edit, not controls.
        if (qobject_cast<QSpinBox *>(widget->parentWidget()))
            continue;
        if (const QString fault = faultOf(face->text(QAccessible::Name)); !fault.isEmpty())
            faults.append(QStringLiteral("%1: %2").arg(describe(widget), fault));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u", ")));
}

void TestAccessibility::tabsReadAsWords()
{
    QAccessibleInterface *tabs = QAccessible::queryAccessibleInterface(
        control<QTabWidget>("TabbedNotebook1")->tabBar());
    QVERIFY(tabs);
    QStringList names;
    for (int i = 0; i < tabs->childCount(); ++i) {
        QAccessibleInterface *tab = tabs->child(i);
        // The tab bar has children that are no tabs, such as its scroll buttons, so the role is
        // checked before a name is taken.
        if (tab && tab->role() == QAccessible::PageTab)
            names.append(tab->text(QAccessible::Name));
    }
    QCOMPARE(names, QStringList({"Main", "Ident", "Title", "Time", "R&S", "Create", "Service", "About"}));
}

void TestAccessibility::labelsTellWhichBoxTheyLabel()
{
    QAccessibleInterface *edit = QAccessible::queryAccessibleInterface(control("Edit7"));
    QVERIFY(edit);
    const auto labels = edit->relations(QAccessible::Label);
    QVERIFY(!labels.isEmpty());
    // Each relation pairs an interface with the kind of relation, so first.first is the interface
    // of the label itself.
    QCOMPARE(labels.first().first->object(), control("Label6"));
    // Being a buddy gives no label a shortcut.
    for (QLabel *label : m_form->findChildren<QLabel *>()) {
        // With a buddy set, QLabel takes an ampersand in its text as the mark of a shortcut and no
        // longer draws it.
        if (label->buddy())
            QVERIFY2(!label->text().contains(u'&'), qPrintable(label->objectName()));
    }
}

// Pairs the drawn caption with the spoken name of the same control, to show that making the name
// readable left the screen alone.
void TestAccessibility::captionsAsDrawnStayAsTheyAre()
{
    QCOMPARE(control<QAbstractButton>("Button22")->text(), QStringLiteral("N O R M A L"));
    QCOMPARE(accessibleName(control("Button22")), QStringLiteral("Normal"));
    QCOMPARE(control<QAbstractButton>("CheckBox13")->text(), QStringLiteral(" BEEP"));
    QCOMPARE(accessibleName(control("CheckBox13")), QStringLiteral("Beep"));
    QCOMPARE(accessibleName(control("Button20")), QStringLiteral("Quit"));
    QCOMPARE(control<QLabel>("Label16")->text(), QStringLiteral(" SCRIPT files "));
}

void TestAccessibility::hintsAreReadAsWordsToo()
{
    // The hint is what a reader says after the name; the tooltip itself stays as designed.
    QWidget *beep = control("CheckBox13");
    // The tooltip has two blanks between its words; the description below must have one.
    QCOMPARE(beep->toolTip(), QStringLiteral("Ena/Dis  Beeper"));
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(beep);
    QVERIFY(face);
    QCOMPARE(face->text(QAccessible::Description), QStringLiteral("Ena/Dis Beeper"));
    QCOMPARE(QAccessible::queryAccessibleInterface(control("Button1"))->text(QAccessible::Description),
             QStringLiteral("Ident"));
}

// The name has to say what the button acts on, taken from its row: Send ID1 and Send ID2, or Zoom
// L0 and Zoom L10.
void TestAccessibility::buttonsOfOneCaptionAreNamedByTheirRow_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    // An empty last column is checked as well: such a button must have no description at all.
    QTest::newRow("Ident ID1") << "Button9" << "Send ID1" << "";
    QTest::newRow("Ident ID2") << "Button10" << "Send ID2" << "";
    QTest::newRow("Ident ID3") << "Button11" << "Send ID3" << "";
    QTest::newRow("Ident ID4") << "Button19" << "Send ID4" << "";
    QTest::newRow("Ident QTH") << "Button29" << "Send QTH" << "";
    QTest::newRow("Ident Loc") << "Button30" << "Send LOC" << "";
    QTest::newRow("Ident Code") << "Button31" << "Send Code" << "";
    QTest::newRow("Time: the clock") << "Button52" << "Send Set RTC" << "Update new date";
    QTest::newRow("Time: page 6") << "Button51" << "Send Page-6 text" << "Update text";
    QTest::newRow("R&S: a script") << "Button21" << "Send a script file" << "*.IMG";
    QTest::newRow("Service: the command line") << "Button60" << "Send command line" << "Send ASCII cmd";
    QTest::newRow("Create: zoom L0") << "Button43" << "Zoom L0" << "";
    QTest::newRow("Create: zoom L1-9") << "Button40" << "Zoom L1-9" << "";
    QTest::newRow("Create: zoom L10") << "Button41" << "Zoom L10" << "";
}

void TestAccessibility::buttonsOfOneCaptionAreNamedByTheirRow()
{
    QFETCH(QString, button);
    QFETCH(QString, name);
    QFETCH(QString, description);
    // The temporary from toLatin1() lives until the end of the whole statement, so the pointer
    // stays valid during the lookup.
    QWidget *widget = control(button.toLatin1().constData());
    QVERIFY(widget);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(face);
    QCOMPARE(face->text(QAccessible::Name), name);
    QCOMPARE(face->text(QAccessible::Description), description);
}

// Makes two checks in one pass over the form: descriptions agree with hints, and no two focusable
// push buttons share a name.
void TestAccessibility::everyControlWithAHintHasADescription()
{
    QStringList faults;
    QSet<QString> names;
    for (QWidget *widget : m_form->findChildren<QWidget *>()) {
        if (widget->objectName().isEmpty())
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        if (!face)
            continue;
        // A hint that changes (the port's) is read as it stands now.
        const QString hint = widget->toolTip();
        const QString description = face->text(QAccessible::Description);
        // Either wording will do, the hint as words or the hint exactly as it stands. Controls
        // without a hint pass unchecked.
        if (!hint.isEmpty() && description != spokenText(hint) && description != hint)
            faults.append(QStringLiteral("%1 is described as \"%2\"").arg(describe(widget), face->text(QAccessible::Description)));
        // No two push buttons read alike, where the same name would say nothing of what each
        // does; a radio button is told apart by its group.
        if (qobject_cast<QPushButton *>(widget) && face->state().focusable) {
            // Compared in lower case, because names that differ just in capitals sound the same.
            const QString name = face->text(QAccessible::Name).toLower();
            if (names.contains(name))
                faults.append(QStringLiteral("two buttons are named \"%1\"").arg(name));
            names.insert(name);
        }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u", ")));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
