// SPDX-License-Identifier: GPL-3.0-or-later
#include "Accessibility.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QSet>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>

namespace {
const QString kProgramName = QStringLiteral("KAVELwin");

// Capitals that are read letter by letter, or are a name; every other word in capitals is read
// as a word and named in ordinary case, so no reader spells "QUIT" out.
const QSet<QString> &spelledWords()
{
    static const QSet<QString> words{
        QStringLiteral("ADC"), QStringLiteral("ASCII"), QStringLiteral("BIN"),  QStringLiteral("CLR"),
        QStringLiteral("CLS"), QStringLiteral("CMD"),   QStringLiteral("COM"),  QStringLiteral("CTL"),
        QStringLiteral("EEPROM"), QStringLiteral("ID"), QStringLiteral("IMG"),  QStringLiteral("KAVEL"),
        QStringLiteral("KBD"), QStringLiteral("LOC"),   QStringLiteral("NTSC"), QStringLiteral("PAL"),
        QStringLiteral("QTH"), QStringLiteral("RS"),    QStringLiteral("RTC"),  QStringLiteral("STV"),
        QStringLiteral("VQ"),
    };
    return words;
}

bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

bool isLoneLetter(const QString &word)
{
    return word.size() == 1 && word.front().isLetter() && word.front().unicode() < 128;
}

bool isNumber(const QString &word)
{
    return !word.isEmpty() && std::all_of(word.begin(), word.end(), [](QChar c) { return c.isDigit(); });
}

// One word of a caption as it is read: a range "0..10" as "0 to 10", and each run of two or
// more capitals that is a word of its own ("QUIT", the "PAGE" of "PAGE-6", not the "ID" of
// "ID1") in ordinary case, unless it is spelled out.
QString wordsOf(const QString &word)
{
    QString read;
    for (qsizetype i = 0; i < word.size();) {
        if (word.at(i) == u'.' && word.mid(i, 2) == QStringLiteral("..") && i > 0 && word.at(i - 1).isDigit()
            && i + 2 < word.size() && word.at(i + 2).isDigit()) {
            read += QStringLiteral(" to ");
            i += 2;
            continue;
        }
        if (!isWordCharacter(word.at(i))) {
            read += word.at(i++);
            continue;
        }
        qsizetype end = i;
        while (end < word.size() && isWordCharacter(word.at(end)))
            ++end;
        const QString run = word.mid(i, end - i);
        const bool capitals = run.size() >= 2 && std::all_of(run.begin(), run.end(), [](QChar c) {
            return c >= u'A' && c <= u'Z';
        });
        read += capitals && !spelledWords().contains(run) ? run.left(1) + run.mid(1).toLower() : run;
        i = end;
    }
    return read;
}

// An edit box or spin edit and what names it: the text of the control beside it, put into the
// pattern as %1, with the control's own hint as %2.
struct Naming
{
    const char *control;
    const char *beside; // nullptr: nothing beside it names it
    const char *pattern;
};

constexpr Naming kNamings[] = {
    // Ident: the labels left of the boxes.
    {"Edit2", "Label1", "%1"},
    {"Edit3", "Label2", "%1"},
    {"Edit4", "Label3", "%1"},
    {"Edit5", "Label4", "%1"},
    {"Edit6", "Label5", "%1"},
    {"Edit7", "Label6", "%1"},
    {"Edit8", "Label7", "%1"},
    // Title: the line numbers left of the boxes.
    {"Edit9", "Label8", "Title line %1"},
    {"Edit10", "Label9", "Title line %1"},
    // Time.
    {"Edit1", "Label32", "%1"},
    {"Edit22", "Label36", "%1"},
    // Create: each row's boxes are named after the button or label of their row, the hint
    // telling the boxes of one row apart.
    {"Edit11", "Button37", "%1 %2"},
    {"Edit12", "Button37", "%1 %2"},
    {"Edit24", "Button61", "%1 %2"},
    {"Edit25", "Button61", "%1 %2"},
    {"Edit26", "Button62", "%1 %2"},
    {"Edit27", "Button62", "%1 %2"},
    {"Edit14", nullptr, "%2"},
    {"Edit15", "Label12", "%1 %2"},
    {"Edit16", "Label12", "%1 %2"},
    {"Edit17", "Label13", "%1 %2"},
    {"Edit18", "Label13", "%1 %2"},
    {"Edit19", "Label14", "%1 %2"},
    {"Edit20", "Label14", "%1 %2"},
    {"Edit13", nullptr, "%2"},
    {"Edit21", nullptr, "%2"},
    // The colour codes, named as the hints of the buttons that send them say in short.
    {"SpinEdit2", nullptr, "Character color"},
    {"SpinEdit3", nullptr, "Character background color"},
    {"SpinEdit4", nullptr, "Character border color"},
    {"SpinEdit5", nullptr, "Video background color"},
    // Service: the free command line, which "SEND" sends.
    {"Edit23", nullptr, "Command line"},
    // R&S: the box without a caption that turns the upload gauge on.
    {"CheckBox16", nullptr, "Upload gauge"},
};

// The buttons whose caption alone ("send", "zoom") is the same as others': named after the row
// they act on, as what stands beside the box they send, so a reader tells them apart.
constexpr Naming kButtonNamings[] = {
    // Ident: each "send" sends the box of its row.
    {"Button9", "Label1", "Send %1"},
    {"Button10", "Label2", "Send %1"},
    {"Button11", "Label3", "Send %1"},
    {"Button19", "Label4", "Send %1"},
    {"Button29", "Label5", "Send %1"},
    {"Button30", "Label6", "Send %1"},
    {"Button31", "Label7", "Send %1"},
    // Time.
    {"Button52", "Label32", "Send %1"},
    {"Button51", "Label36", "Send %1"},
    // R&S and Service.
    {"Button21", nullptr, "Send a script file"},
    {"Button60", nullptr, "Send command line"},
    // Create: the zoom of each line's row.
    {"Button43", "Label12", "Zoom %1"},
    {"Button40", "Label13", "Zoom %1"},
    {"Button41", "Label14", "Zoom %1"},
};

// What a control shows as text, with a doubled ampersand read as one where the control shows
// it so.
QString shownText(const QWidget *widget)
{
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        return label->text();
    QString text;
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        text = button->text();
    else if (const auto *box = qobject_cast<const QGroupBox *>(widget))
        text = box->title();
    return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

void nameFromCaption(QWidget *widget)
{
    // A caption that already reads as words keeps the name the platform gives it, and with it
    // any later change of the caption.
    const QString shown = shownText(widget);
    const QString spoken = spokenText(shown);
    if (!shown.isEmpty() && spoken != shown && widget->accessibleName().isEmpty())
        widget->setAccessibleName(spoken);
}

void describeFromHint(QWidget *widget)
{
    // A reader says the hint after the name, as the description; hints are padded too.
    const QString hint = widget->toolTip();
    const QString spoken = spokenText(hint);
    if (!hint.isEmpty() && spoken != hint && widget->accessibleDescription().isEmpty())
        widget->setAccessibleDescription(spoken);
}

void nameEntries(QWidget *form)
{
    for (const Naming &naming : kNamings) {
        auto *control = form->findChild<QWidget *>(QLatin1String(naming.control));
        if (!control)
            continue;
        QString besideText;
        if (naming.beside) {
            if (auto *beside = form->findChild<QWidget *>(QLatin1String(naming.beside))) {
                besideText = spokenText(shownText(beside));
                // A label without an ampersand takes no shortcut from being a buddy; it tells the
                // reader which box it labels.
                if (auto *label = qobject_cast<QLabel *>(beside); label && !label->text().contains(u'&'))
                    label->setBuddy(control);
            }
        }
        QString name = QString::fromLatin1(naming.pattern);
        name.replace(QStringLiteral("%1"), besideText);
        name.replace(QStringLiteral("%2"), spokenText(control->toolTip()));
        control->setAccessibleName(name.simplified());
    }
}

void nameButtonsByTheirRow(QWidget *form)
{
    for (const Naming &naming : kButtonNamings) {
        auto *button = form->findChild<QWidget *>(QLatin1String(naming.control));
        if (!button)
            continue;
        QString row;
        if (naming.beside) {
            if (auto *beside = form->findChild<QWidget *>(QLatin1String(naming.beside)))
                row = spokenText(shownText(beside));
        }
        button->setAccessibleName(QString::fromLatin1(naming.pattern).replace(QStringLiteral("%1"), row).simplified());
    }
}
} // namespace

QString spokenText(const QString &caption)
{
    // Plain loops rather than regular expressions: this runs once at start for every caption,
    // and the expression engine would cost the idle program memory for good.
    const QStringList words = caption.simplified().split(u' ', Qt::SkipEmptyParts);

    // Letters spaced apart for the eye ("N O R M A L") become one word again.
    QStringList joined;
    for (qsizetype i = 0; i < words.size();) {
        qsizetype end = i;
        while (end < words.size() && isLoneLetter(words.at(end)))
            ++end;
        if (end - i >= 3) {
            joined.append(words.mid(i, end - i).join(QString()));
            i = end;
        } else {
            joined.append(words.at(i++));
        }
    }

    QStringList spoken;
    for (qsizetype i = 0; i < joined.size(); ++i) {
        QString word = joined.at(i);
        // A lone letter set apart from its number for alignment: "L 0" beside "L10".
        if (isLoneLetter(word) && i + 1 < joined.size() && isNumber(joined.at(i + 1)))
            word += joined.at(++i);
        word.remove(u'[');
        word.remove(u']');
        if (word.isEmpty())
            continue;
        // A mark set apart belongs to the word before it: "Colors ?", "X : 0".
        if (!spoken.isEmpty() && word.size() == 1 && QStringLiteral("?:,").contains(word.front())) {
            spoken.last() += word;
            continue;
        }
        spoken.append(wordsOf(word));
    }
    return spoken.join(u' ');
}

void nameControlsForScreenReaders(QWidget *form)
{
    // The title pads the program's name with blanks for the title bar; a reader gets the name.
    form->setAccessibleName(kProgramName);

    for (QWidget *widget : form->findChildren<QWidget *>()) {
        if (qobject_cast<QAbstractButton *>(widget) || qobject_cast<QGroupBox *>(widget)
            || qobject_cast<QLabel *>(widget)) {
            nameFromCaption(widget);
        }
        describeFromHint(widget);
    }
    for (QTabWidget *notebook : form->findChildren<QTabWidget *>()) {
        if (notebook->accessibleName().isEmpty())
            notebook->setAccessibleName(QStringLiteral("Settings and tools"));
        QTabBar *tabs = notebook->tabBar();
        for (int i = 0; i < tabs->count(); ++i) {
            QString shown = tabs->tabText(i);
            shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
            tabs->setAccessibleTabName(i, spokenText(shown));
        }
    }
    nameEntries(form);
    nameButtonsByTheirRow(form);
}
