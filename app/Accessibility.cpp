#include "Accessibility.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSet>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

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
} // namespace

QString spokenText(const QString &caption)
{
    QString text = caption;
    // Letters spaced apart for the eye: "N O R M A L".
    static const QRegularExpression spaced(QStringLiteral("\\b[A-Za-z](?: [A-Za-z]){2,}\\b"));
    for (QRegularExpressionMatch match = spaced.match(text); match.hasMatch(); match = spaced.match(text)) {
        QString joined = match.captured();
        joined.remove(u' ');
        text.replace(match.capturedStart(), match.capturedLength(), joined);
    }
    text = text.simplified();
    // A lone letter set apart from its number for alignment: "L 0" beside "L10".
    static const QRegularExpression letterNumber(QStringLiteral("\\b([A-Za-z]) (\\d+)\\b"));
    text.replace(letterNumber, QStringLiteral("\\1\\2"));
    static const QRegularExpression range(QStringLiteral("(\\d)\\s*\\.\\.\\s*(\\d)"));
    text.replace(range, QStringLiteral("\\1 to \\2"));
    static const QRegularExpression brackets(QStringLiteral("[\\[\\]]"));
    text.remove(brackets);
    static const QRegularExpression looseMark(QStringLiteral("\\s+([?:,])"));
    text.replace(looseMark, QStringLiteral("\\1"));

    static const QRegularExpression capitals(QStringLiteral("\\b[A-Z]{2,}\\b"));
    QString words;
    qsizetype from = 0;
    for (auto it = capitals.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        words += text.mid(from, match.capturedStart() - from);
        const QString word = match.captured();
        words += spelledWords().contains(word) ? word : word.left(1) + word.mid(1).toLower();
        from = match.capturedEnd();
    }
    words += text.mid(from);
    return words.simplified();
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
}
