// SPDX-License-Identifier: GPL-3.0-or-later
#include "ClickableLabel.h"
#include "Fonts.h"
#include "HatchedShape.h"
#include "Kavelwin.h"
#include "MonitorMemo.h"
#include "RadioGroup.h"
#include "TabbedNotebook.h"
#include "VerticalGauge.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFontInfo>
#include <QGroupBox>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>
#include <QWindow>

#include <memory>

namespace {
// Where a control's table places it: the window, a notebook page by index, or the help box.
constexpr int kWindow = -1;
// Both special places are negative, so a place of zero or more is read as a page index of the
// notebook. showPageOf() depends on that split when it decides whether to turn a page; a new
// special place has to stay below zero too.
constexpr int kHelpBox = -2;

// Each flag has its own bit, so a row can combine them and the tests can ask for one with &. A row
// with 0 describes a control that is enabled, unchecked and not hidden.
enum Flag { Disabled = 1, Checked = 2, Hidden = 4 };

// One expected control. The table fills the fields by position, so moving or inserting a field
// here means changing each row of kRows as well. A null pointer stands for "nothing special", and
// the tests turn it into a concrete expectation, such as an empty tool tip or black text.
struct Row
{
    // Serves as the object name that findChild() looks for and as the tag of the data row, so a
    // failure report names the control.
    const char *name;
    // Checked with inherits(), so a subclass of the named class also passes. The edit-length test
    // compares this string literally with "QLineEdit" to pick its rows, which leaves the spin
    // boxes out.
    const char *className;
    int place;
    QRect geometry; // within the place's client area
    const char *shown;  // the caption as the user reads it
    // nullptr means that the control must have an empty tool tip, not that the tool tip goes
    // unchecked.
    const char *hint;
    const char *family; // nullptr: the window font
    // Read only when a family is named. Rows on the window font carry 0 here, and the test expects
    // 13 for them.
    int pixelSize;
    // Must be empty when family is nullptr: the window font is bold by itself, and the look test
    // rejects a row that tries to add a style to it.
    const char *style;  // b bold, i italic, u underlined
    // nullptr is checked too: the text then has to be black.
    const char *text;   // text colour
    // With nullptr a label must leave its background unfilled. For the other kinds of control a
    // missing colour is not checked at all.
    const char *back;   // background colour
    int flags;
    // Used only for the rows whose class is QLineEdit; rows of other classes carry -1 as filler.
    int maxLength; // -1: no limit
};

// Every control of the window, as its tables give it.
const Row kRows[] = {
    {"Memo1", "MonitorMemo", kWindow, {9, 0, 598, 225}, nullptr, nullptr, "Terminal", 16, "", "#FFFFFF", "#808080", 0, -1},
    {"Button13", "QPushButton", kWindow, {256, 232, 65, 18}, "DEFAULT", "Total RESET", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button12", "QPushButton", kWindow, {328, 232, 65, 18}, "SAVE all", "SAVE all data to EEPROM", "Small Fonts", 9, "b", "#FF0000", nullptr, 0, -1},
    {"CheckBox13", "FullClickCheckBox", kWindow, {408, 232, 57, 17}, " BEEP", "Ena/Dis  Beeper", "Small Fonts", 9, "b", nullptr, nullptr, Checked, -1},
    {"CheckBox14", "FullClickCheckBox", kWindow, {464, 232, 65, 17}, "Colors ?", "Ena/Dis HELP on Colors", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button20", "QPushButton", kWindow, {536, 232, 65, 18}, "QUIT", "Exit", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button1", "QPushButton", kWindow, {8, 232, 41, 33}, "P1", "IDENT", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button2", "QPushButton", kWindow, {48, 232, 41, 33}, "P2", "SubTITLE", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button3", "QPushButton", kWindow, {88, 232, 41, 33}, "P3", "ADC", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button4", "QPushButton", kWindow, {8, 264, 41, 33}, "P4", "Test-1", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button5", "QPushButton", kWindow, {48, 264, 41, 33}, "P5", "Contest", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button6", "QPushButton", kWindow, {88, 264, 41, 33}, "P6", "Time", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button7", "QPushButton", kWindow, {8, 296, 41, 33}, "P7", "Test-2", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button44", "QPushButton", kWindow, {48, 296, 41, 33}, "P8", "Test-3", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button49", "QPushButton", kWindow, {88, 296, 41, 33}, "P9", "Test-4", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button15", "QPushButton", kWindow, {176, 232, 33, 33}, "U", "Move UP", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button16", "QPushButton", kWindow, {144, 264, 33, 33}, "L", "Move LEFT", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button17", "QPushButton", kWindow, {208, 264, 33, 33}, "R", "Move RIGHT", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button18", "QPushButton", kWindow, {176, 296, 33, 33}, "D", "Move DOWN", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button8", "QPushButton", kWindow, {8, 344, 97, 25}, "Display ON/OFF", nullptr, "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button14", "QPushButton", kWindow, {104, 344, 25, 25}, "VQ", "Check Video Quality", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button22", "QPushButton", kWindow, {152, 344, 81, 25}, "N O R M A L", "overlay 100%", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button23", "QPushButton", kWindow, {152, 368, 81, 25}, "M I X", "overlay 50%", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button24", "QPushButton", kWindow, {152, 392, 81, 25}, "F U L L", "Color video generator", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button54", "QPushButton", kWindow, {8, 384, 41, 33}, "Sy1", "System setup 1", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button55", "QPushButton", kWindow, {48, 384, 41, 33}, "Sy2", "System setup 2", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button73", "QPushButton", kWindow, {88, 384, 41, 33}, "Sy3", "System setup 3", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"TabbedNotebook1", "TabbedNotebook", kWindow, {248, 256, 361, 161}, nullptr, nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"GroupBox1", "QGroupBox", kWindow, {496, 24, 97, 169}, "HELP: Colors", nullptr, "Arial", 13, "", "#000000", nullptr, Hidden, -1},
    {"Label19", "QLabel", kHelpBox, {16, 24, 46, 16}, "1 - blue", nullptr, "Arial", 13, "b", "#0000FF", nullptr, 0, -1},
    {"Label20", "QLabel", kHelpBox, {16, 40, 55, 16}, "2 - green", nullptr, "Arial", 13, "b", "#008000", nullptr, 0, -1},
    {"Label21", "QLabel", kHelpBox, {16, 56, 49, 16}, "3 - cyan", nullptr, "Arial", 13, "b", "#00FFFF", nullptr, 0, -1},
    {"Label22", "QLabel", kHelpBox, {16, 72, 40, 16}, "4 - red", nullptr, "Arial", 13, "b", "#FF0000", nullptr, 0, -1},
    {"Label23", "QLabel", kHelpBox, {16, 88, 73, 16}, "5 - magenta", nullptr, "Arial", 13, "b", "#800080", nullptr, 0, -1},
    {"Label24", "QLabel", kHelpBox, {16, 104, 59, 16}, "6 - yellow", nullptr, "Arial", 13, "b", "#FFFF00", nullptr, 0, -1},
    {"Label25", "QLabel", kHelpBox, {16, 120, 53, 16}, "7 - white", nullptr, "Arial", 13, "b", "#FFFFFF", nullptr, 0, -1},
    {"Label26", "QLabel", kHelpBox, {16, 136, 53, 16}, "0 - black", nullptr, "Arial", 13, "b", "#000000", nullptr, 0, -1},
    {"RadioGroup8", "RadioGroup", 0, {8, 16, 73, 49}, "Standard", "Startup STANDARD", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"RadioGroup9", "RadioGroup", 0, {96, 16, 73, 49}, "Mode", "Startup MODE", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"RadioGroup10", "RadioGroup", 0, {184, 16, 73, 49}, "Video gain", "Output video GAIN", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"RadioGroup11", "RadioGroup", 0, {272, 16, 73, 49}, "Blink per.", "Char. blink time", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Shape1", "HatchedShape", 0, {8, 77, 337, 4}, nullptr, nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Label10", "ClickableLabel", 0, {16, 88, 121, 34}, "KAVEL", nullptr, "Zurich UBlkEx BT", 29, "b", "#FFFFFF", nullptr, 0, -1},
    {"Label11", "ClickableLabel", 0, {158, 96, 178, 19}, "Video Identifier & Generator", nullptr, "Brush Script MT", 16, "bi", "#808080", nullptr, 0, -1},
    {"Label1", "QLabel", 1, {8, 8, 22, 16}, "ID1", nullptr, "System", 13, "b", "#0000FF", "#C0C0C0", 0, -1},
    {"Label2", "QLabel", 1, {8, 32, 22, 16}, "ID2", nullptr, "System", 13, "b", "#0000FF", "#C0C0C0", 0, -1},
    {"Label3", "QLabel", 1, {8, 56, 22, 16}, "ID3", nullptr, "System", 13, "b", "#0000FF", "#C0C0C0", 0, -1},
    {"Label4", "QLabel", 1, {8, 80, 22, 16}, "ID4", nullptr, "System", 13, "b", "#0000FF", "#C0C0C0", 0, -1},
    {"Label5", "QLabel", 1, {5, 104, 28, 16}, "QTH", nullptr, "System", 13, "b", "#00FF00", "#C0C0C0", 0, -1},
    {"Label6", "QLabel", 1, {200, 8, 27, 16}, "LOC", nullptr, "System", 13, "b", "#800000", "#C0C0C0", 0, -1},
    {"Label7", "QLabel", 1, {200, 32, 33, 16}, "Code", nullptr, "System", 13, "b", "#800000", "#C0C0C0", 0, -1},
    {"Edit2", "QLineEdit", 1, {40, 8, 105, 17}, nullptr, "Enter ID1 text up to 8 chr", nullptr, 0, "", nullptr, "#00FFFF", 0, 8},
    {"Button9", "QPushButton", 1, {144, 8, 41, 17}, "send", nullptr, "System", 9, "b", "#000000", nullptr, 0, -1},
    {"Edit3", "QLineEdit", 1, {40, 32, 105, 17}, nullptr, "Enter ID2 text up to 8 chr", nullptr, 0, "", nullptr, "#00FFFF", 0, 8},
    {"Edit4", "QLineEdit", 1, {40, 56, 105, 17}, nullptr, "Enter ID3 text up to 8 chr", nullptr, 0, "", nullptr, "#00FFFF", 0, 8},
    {"Edit5", "QLineEdit", 1, {40, 80, 105, 17}, nullptr, "Enter ID4 text up to 8 chr", nullptr, 0, "", nullptr, "#00FFFF", 0, 8},
    {"Button10", "QPushButton", 1, {144, 32, 41, 17}, "send", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button11", "QPushButton", 1, {144, 56, 41, 17}, "send", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button19", "QPushButton", 1, {144, 80, 41, 17}, "send", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Edit6", "QLineEdit", 1, {40, 104, 257, 17}, nullptr, "Enter QTH text up to 18 chr", nullptr, 0, "", nullptr, "#00FFFF", 0, 18},
    {"Button29", "QPushButton", 1, {296, 104, 41, 17}, "send", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Edit7", "QLineEdit", 1, {240, 8, 57, 17}, nullptr, "Enter LOCATOR text  6 chr", nullptr, 0, "", nullptr, "#00FFFF", 0, 6},
    {"Edit8", "QLineEdit", 1, {240, 32, 57, 17}, nullptr, "Enter CODE numbers (4 chr)", nullptr, 0, "", nullptr, "#00FFFF", 0, 4},
    {"Button30", "QPushButton", 1, {296, 8, 41, 17}, "send", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button31", "QPushButton", 1, {296, 32, 41, 17}, "send", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Label8", "QLabel", 2, {4, 16, 8, 16}, "1", nullptr, "System", 12, "b", "#0000FF", "#C0C0C0", 0, -1},
    {"Label9", "QLabel", 2, {4, 32, 8, 16}, "2", nullptr, "System", 13, "b", "#0000FF", "#C0C0C0", 0, -1},
    {"Edit9", "QLineEdit", 2, {16, 16, 321, 17}, nullptr, nullptr, nullptr, 0, "", nullptr, "#00FFFF", 0, 28},
    {"Edit10", "QLineEdit", 2, {16, 32, 321, 17}, nullptr, nullptr, nullptr, 0, "", nullptr, "#00FFFF", 0, 28},
    {"Button32", "QPushButton", 2, {16, 72, 89, 17}, "Send line 1", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button33", "QPushButton", 2, {16, 96, 89, 17}, "Send line 2", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox5", "FullClickCheckBox", 2, {168, 72, 153, 17}, "Center SubTitle lines", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox6", "FullClickCheckBox", 2, {168, 96, 153, 17}, "Backgroung on Title", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Label32", "QLabel", 3, {8, 16, 56, 16}, "Set RTC ", nullptr, "System", 13, "b", "#0000FF", "#C0C0C0", 0, -1},
    {"Edit1", "QLineEdit", 3, {80, 16, 105, 17}, nullptr, "Enter:  YYMMDDhhmmss", nullptr, 0, "", nullptr, "#00FFFF", 0, -1},
    {"Button52", "QPushButton", 3, {192, 16, 41, 17}, "send", "Update new date", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Label36", "QLabel", 3, {8, 40, 76, 16}, "PAGE-6 text", nullptr, "System", 13, "b", "#0000FF", "#C0C0C0", 0, -1},
    {"Edit22", "QLineEdit", 3, {104, 40, 81, 17}, nullptr, "Enter: Text up to 8 chr.", nullptr, 0, "", nullptr, "#00FFFF", 0, 8},
    {"Button51", "QPushButton", 3, {192, 40, 41, 17}, "send", "Update text", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox1", "FullClickCheckBox", 3, {8, 80, 97, 17}, "Time  P1", "Add Time on P1", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox2", "FullClickCheckBox", 3, {88, 80, 97, 17}, "Time  P6", "Roll Time on P6", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox15", "FullClickCheckBox", 3, {8, 104, 73, 17}, "Temp P1", "Add Temperature on P1", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox8", "FullClickCheckBox", 3, {88, 104, 97, 17}, "Background", "Page-6", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button53", "QPushButton", 3, {192, 80, 41, 41}, "RTC", "Read Time & Temp", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"RadioGroup1", "RadioGroup", 3, {256, 8, 89, 49}, "Mode", "Normal or Transparent ?", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"RadioGroup3", "RadioGroup", 3, {256, 72, 89, 49}, "Position", "First or Last line ?", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Label37", "QLabel", 4, {13, 2, 88, 18}, "AUTO roll ID", nullptr, "Arial", 15, "b", "#800000", nullptr, 0, -1},
    {"CheckBox17", "FullClickCheckBox", 4, {8, 24, 97, 17}, " ID on P1", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox18", "FullClickCheckBox", 4, {8, 40, 129, 17}, " ADC scan      P3", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox9", "FullClickCheckBox", 4, {8, 56, 121, 17}, " ID on Test-1  P4", "Auto ID on PAGE-4", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox10", "FullClickCheckBox", 4, {8, 72, 121, 17}, " ID on Test-2  P7", "Auto ID on PAGE-7", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox11", "FullClickCheckBox", 4, {8, 88, 129, 17}, " ID on Test-3  P8", "Auto ID on PAGE-8", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox12", "FullClickCheckBox", 4, {8, 104, 129, 17}, " ID on Test-4  P9", "Auto ID on PAGE-9", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"CheckBox16", "FullClickCheckBox", 4, {168, 8, 25, 17}, "", "Ena/Dis Gauge", nullptr, 0, "", nullptr, nullptr, Checked, -1},
    {"Gauge1", "VerticalGauge", 4, {169, 24, 12, 100}, nullptr, nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Label16", "QLabel", 4, {224, 2, 98, 18}, " SCRIPT files ", nullptr, "Arial", 15, "b", "#00FF00", "#808080", 0, -1},
    {"Button21", "QPushButton", 4, {192, 24, 65, 17}, "Send", "*.IMG", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button72", "QPushButton", 4, {192, 48, 65, 17}, "Assign", nullptr, nullptr, 0, "", nullptr, nullptr, Disabled, -1},
    {"Button63", "QPushButton", 4, {192, 72, 65, 17}, "Open", "Upload  ASCII file ", nullptr, 0, "", nullptr, nullptr, Disabled, -1},
    {"Button64", "QPushButton", 4, {192, 88, 65, 17}, "Edit", nullptr, nullptr, 0, "", nullptr, nullptr, Disabled, -1},
    {"Button65", "QPushButton", 4, {192, 104, 65, 17}, "Save", nullptr, nullptr, 0, "", nullptr, nullptr, Disabled, -1},
    {"Button66", "QPushButton", 4, {280, 24, 33, 33}, "S1", "KAVEL1.IMG", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button67", "QPushButton", 4, {312, 24, 33, 33}, "S2", "KAVEL2.IMG", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button68", "QPushButton", 4, {280, 56, 33, 33}, "S3", "KAVEL3.IMG", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button69", "QPushButton", 4, {312, 56, 33, 33}, "S4", "KAVEL4.IMG", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button70", "QPushButton", 4, {280, 88, 33, 33}, "S5", "KAVEL5.IMG", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button71", "QPushButton", 4, {312, 88, 33, 33}, "S6", "KAVEL6.IMG", nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Button26", "QPushButton", 5, {8, 8, 33, 17}, "CLS", "Clear page", "Arial", 11, "b", "#000000", nullptr, 0, -1},
    {"Button27", "QPushButton", 5, {8, 32, 33, 17}, "O-bit", "Send 0-bit msg. - replay last cmd", "Arial", 11, "b", "#000000", nullptr, 0, -1},
    {"Button28", "QPushButton", 5, {8, 56, 33, 17}, "CTL", "Refresh CTRL reg.", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"CheckBox4", "FullClickCheckBox", 5, {8, 77, 49, 17}, "Backgr", "Chr Background", "Small Fonts", 9, "", nullptr, nullptr, 0, -1},
    {"CheckBox3", "FullClickCheckBox", 5, {8, 93, 49, 17}, "Border", "Chr Border", "Small Fonts", 9, "", nullptr, nullptr, 0, -1},
    {"CheckBox7", "FullClickCheckBox", 5, {8, 109, 49, 17}, "Blink", "Chr Blink", "Small Fonts", 9, "", nullptr, nullptr, 0, -1},
    {"Button57", "QPushButton", 5, {48, 8, 33, 17}, "Date", "Print DATE", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button58", "QPushButton", 5, {48, 32, 33, 17}, "Time", "Print TIME", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button59", "QPushButton", 5, {48, 56, 33, 17}, "Temp", "Print TEMPERATURE", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Edit11", "QLineEdit", 5, {88, 8, 25, 17}, nullptr, "X : 0..10", nullptr, 0, "", nullptr, "#008080", 0, 3},
    {"Edit12", "QLineEdit", 5, {112, 8, 25, 17}, nullptr, "Y: 0..27", nullptr, 0, "", nullptr, "#008080", 0, 3},
    {"Button37", "QPushButton", 5, {136, 8, 41, 17}, "BStart", "Send new position (BIN) X,Y", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Edit24", "QLineEdit", 5, {88, 32, 25, 17}, nullptr, "X : 0..10", nullptr, 0, "", nullptr, "#00FFFF", 0, -1},
    {"Edit25", "QLineEdit", 5, {112, 32, 25, 17}, nullptr, "Y : 0..27", nullptr, 0, "", nullptr, "#00FFFF", 0, -1},
    {"Button61", "QPushButton", 5, {136, 32, 41, 17}, "AStart", "Send new position (ASCII) X,Y", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Edit26", "QLineEdit", 5, {88, 56, 25, 17}, nullptr, "X : 10..50", nullptr, 0, "", nullptr, "#00FFFF", 0, -1},
    {"Edit27", "QLineEdit", 5, {112, 56, 25, 17}, nullptr, "Y : 17..30", nullptr, 0, "", nullptr, "#00FFFF", 0, -1},
    {"Button62", "QPushButton", 5, {136, 56, 41, 17}, "Posit", "Set picture position", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Edit14", "QLineEdit", 5, {112, 80, 25, 17}, nullptr, "ASCII chr", nullptr, 0, "", nullptr, "#00FFFF", 0, 1},
    {"Button38", "QPushButton", 5, {136, 80, 41, 17}, "ASCII", "Send ASCII chr", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button47", "QPushButton", 5, {184, 8, 33, 17}, "Char", "Chr Color", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"SpinEdit2", "QSpinBox", 5, {216, 7, 33, 19}, nullptr, nullptr, "Small Fonts", 9, "", nullptr, "#00FFFF", 0, -1},
    {"Button45", "QPushButton", 5, {184, 32, 33, 17}, "Back", "Chr Backg. Color", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"SpinEdit3", "QSpinBox", 5, {216, 31, 33, 19}, nullptr, nullptr, "Small Fonts", 9, "", nullptr, "#00FFFF", 0, -1},
    {"Button46", "QPushButton", 5, {184, 56, 33, 17}, "Bord.", "Chr Border Color", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"SpinEdit4", "QSpinBox", 5, {216, 55, 33, 19}, nullptr, nullptr, "Small Fonts", 9, "", nullptr, "#00FFFF", 0, -1},
    {"Button48", "QPushButton", 5, {184, 80, 33, 17}, "ViBck", "send Video Backg. Color", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"SpinEdit5", "QSpinBox", 5, {216, 79, 33, 19}, nullptr, nullptr, "Small Fonts", 9, "", nullptr, "#00FFFF", 0, -1},
    {"Label12", "QLabel", 5, {261, 12, 20, 11}, "L 0", nullptr, "Small Fonts", 9, "", nullptr, nullptr, 0, -1},
    {"Edit15", "QLineEdit", 5, {280, 8, 17, 17}, nullptr, "X: 0..3", "Small Fonts", 9, "", nullptr, "#00FFFF", 0, 1},
    {"Edit16", "QLineEdit", 5, {296, 8, 17, 17}, nullptr, "Y: 0..3", "Small Fonts", 9, "", nullptr, "#00FFFF", 0, 1},
    {"Button43", "QPushButton", 5, {312, 8, 33, 17}, "zoom", nullptr, "Terminal", 12, "", "#000000", nullptr, 0, -1},
    {"Label13", "QLabel", 5, {256, 36, 18, 11}, "L1-9", nullptr, "Small Fonts", 9, "", nullptr, nullptr, 0, -1},
    {"Edit17", "QLineEdit", 5, {280, 32, 17, 17}, nullptr, "X: 0..3", "Small Fonts", 9, "", nullptr, "#00FFFF", 0, 1},
    {"Edit18", "QLineEdit", 5, {296, 32, 17, 17}, nullptr, "Y: 0..3", "Small Fonts", 9, "", nullptr, "#00FFFF", 0, 1},
    {"Button40", "QPushButton", 5, {312, 32, 33, 17}, "zoom", nullptr, "Terminal", 12, "", "#000000", nullptr, 0, -1},
    {"Label14", "QLabel", 5, {259, 60, 15, 11}, "L10", nullptr, "Small Fonts", 9, "", nullptr, nullptr, 0, -1},
    {"Edit19", "QLineEdit", 5, {280, 56, 17, 17}, nullptr, "X: 0..3", "Small Fonts", 9, "", nullptr, "#00FFFF", 0, 1},
    {"Edit20", "QLineEdit", 5, {296, 56, 17, 17}, nullptr, "Y: 0..3", "Small Fonts", 9, "", nullptr, "#00FFFF", 0, 1},
    {"Button41", "QPushButton", 5, {312, 56, 33, 17}, "zoom", nullptr, "Terminal", 12, "", "#000000", nullptr, 0, -1},
    {"Edit13", "QLineEdit", 5, {288, 80, 25, 17}, nullptr, "STV chr CODE 0..127", "Small Fonts", 9, "", nullptr, "#00FFFF", 0, 3},
    {"Button39", "QPushButton", 5, {312, 80, 33, 17}, "STV", "Send STV chr CODE", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Edit21", "QLineEdit", 5, {72, 107, 233, 17}, nullptr, "enter TEXT [0..27]", nullptr, 0, "", nullptr, "#00FFFF", 0, 28},
    {"Button50", "QPushButton", 5, {304, 107, 41, 17}, "TEXT", "send ASCII TEXT string", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button34", "QPushButton", 6, {8, 8, 73, 17}, "EEPROM", "EEPROM dump", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button35", "QPushButton", 6, {8, 32, 73, 17}, "CLR eepr", "FFh -> EEPROM ", "Small Fonts", 9, "b", "#FF0000", nullptr, 0, -1},
    {"Button36", "QPushButton", 6, {8, 56, 73, 17}, "Bus SCAN", "Check SLAVE devices", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    // Its hint tells the port's state; this form's COM2 is a device that is not there.
    {"Panel2", "QLabel", 6, {104, 8, 73, 17}, "Port: COM2",
     "COM2: /nonexistent\nNot found (No such file or directory). It is opened as soon as it appears.\n"
     "Click to choose the port.", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Panel1", "QLabel", 6, {176, 8, 65, 17}, "9600  8N1", nullptr, "Arial", 12, "", "#000000", nullptr, 0, -1},
    {"Button42", "QPushButton", 6, {104, 56, 73, 17}, "RESTART", nullptr, "Small Fonts", 9, "b", nullptr, nullptr, Disabled, -1},
    {"Button56", "QPushButton", 6, {256, 8, 89, 17}, "RTC & Temp?", "Check Time & Temp", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Button25", "QPushButton", 6, {272, 32, 73, 17}, "CMD's ?", "Commands on RS-232 ", "Small Fonts", 9, "b", nullptr, nullptr, 0, -1},
    {"Edit23", "QLineEdit", 6, {8, 104, 281, 17}, nullptr, nullptr, nullptr, 0, "", nullptr, "#FFFF00", 0, -1},
    {"Button60", "QPushButton", 6, {288, 104, 57, 17}, "SEND", "Send ASCII cmd", "Small Fonts", 9, "bu", "#FF0000", nullptr, 0, -1},
    {"Image1", "QLabel", 7, {40, 13, 33, 33}, nullptr, nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Label30", "ClickableLabel", 7, {96, 16, 121, 32}, "KAVEL", "Version ?", "Zurich UBlkEx BT", 27, "b", "#808080", nullptr, 0, -1},
    {"Label27", "QLabel", 7, {272, 16, 56, 15}, "20261222", nullptr, "Arial", 12, "", "#000000", nullptr, 0, -1},
    {"Label33", "QLabel", 7, {280, 32, 39, 11}, "v2.00 Win", nullptr, "Small Fonts", 9, "", "#800080", "#C0C0C0", 0, -1},
    {"Label29", "QLabel", 7, {32, 48, 205, 23}, "Video Identifier & Generator", nullptr, "Brush Script MT", 19, "bi", "#808080", nullptr, 0, -1},
    {"Label28", "QLabel", 7, {32, 72, 204, 16}, "Free software for ATV stations", nullptr, "Arial", 13, "b", "#000000", nullptr, 0, -1},
    {"Label31", "QLabel", 7, {90, 88, 190, 16}, "Control for the KAVEL unit", nullptr, nullptr, 0, "", nullptr, nullptr, 0, -1},
    {"Label34", "QLabel", 7, {91, 112, 161, 13}, "https://kavelwin.example.org", nullptr, "Tahoma", 11, "", "#FF0000", nullptr, 0, -1},
};

// The tab order: the window's controls, each page's in its own order where the notebook stands.
const char *const kTabOrder[] = {
    "Button1", "Button2", "Button3", "Button4", "Button5", "Button6", "Button7", "Button8", "Memo1",
    "Button12", "Button13", "Button14", "Button15", "Button16", "Button17", "Button18", "Button20",
    "TabbedNotebook1", "RadioGroup8", "RadioGroup9", "RadioGroup10", "RadioGroup11", "Edit2",
    "Button9", "Edit3", "Edit4", "Edit5", "Button10", "Button11", "Button19", "Edit6", "Button29",
    "Edit7", "Edit8", "Button30", "Button31", "Edit9", "Edit10", "Button32", "Button33",
    "CheckBox5", "CheckBox6", "Edit22", "Button53", "Button52", "Button51", "CheckBox8",
    "RadioGroup3", "RadioGroup1", "CheckBox1", "CheckBox2", "CheckBox15", "Edit1", "CheckBox9",
    "CheckBox10", "CheckBox11", "CheckBox12", "Button63", "Button64", "Button65", "Button66",
    "Button67", "Button68", "Button69", "Button70", "Button71", "Button72", "CheckBox16",
    "CheckBox17", "CheckBox18", "Button21", "Button26", "Button27", "Button28", "CheckBox3",
    "CheckBox4", "CheckBox7", "Edit11", "Edit12", "Edit13", "Edit14", "Edit15", "Edit16", "Edit17",
    "Edit18", "Edit19", "Edit20", "SpinEdit2", "SpinEdit3", "SpinEdit4", "SpinEdit5", "Button47",
    "Button45", "Button46", "Button48", "Button43", "Button40", "Button41", "Button38", "Button39",
    "Button37", "Button50", "Edit21", "Button57", "Button58", "Button59", "Edit24", "Edit25",
    "Button61", "Edit26", "Edit27", "Button62", "Button34", "Button35", "Button36", "Button25",
    "Button42", "Button56", "Button60", "Edit23", "Button22", "Button23", "Button24", "Button44",
    "Button49", "Button54", "Button55", "Button73", "CheckBox13", "CheckBox14",
};

// The same corner as in the TabbedNotebook1 row. If the notebook moves, both have to change, or
// each control on its pages is reported as misplaced.
const QPoint kNotebookPos{248, 256};
// Offset of a page inside the notebook: 5 pixels of border on the left, and 26 pixels from the top
// that hold the tab row. pagesStartAtTheirClientOrigin() checks it for each page, so when this
// value is off that test fails along with the placement rows.
const QPoint kPageOrigin{5, 26};
// Repeats the corner from the GroupBox1 row, because the labels in the box are listed relative to
// it.
const QPoint kHelpBoxPos{496, 24};

// Gives the window coordinates of a place's top left corner, to be added to a row's geometry.
// Edit2 is listed at (40, 8) on page 1, so it is expected at 248 + 5 + 40 = 293 and 256 + 26 + 8 =
// 290. Label19 in the help box is listed at (16, 24) and is expected at (512, 48).
QPoint placeOrigin(int place)
{
    if (place == kWindow)
        return {0, 0};
    if (place == kHelpBox)
        return kHelpBoxPos;
    // The pages lie on top of each other in the same spot, so the page index makes no difference
    // to the origin.
    return kNotebookPos + kPageOrigin;
}

// What the user reads: in button, box and tab captions a doubled ampersand shows as one.
QString shownCaption(const QString &mnemonicText)
{
    // replace() works in place, so it needs a copy of the constant argument. "R&&S" becomes "R&S",
    // while a lone ampersand in front of a letter stays as it is and makes the comparison with the
    // table fail.
    QString shown = mnemonicText;
    return shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Tells the passive widgets, which only show something, from those that take input. The cast also
// accepts subclasses of the three types. staticsLieBeneathOverlappingControls() uses it for both
// sides of a pair: the lower widget must be of such a kind and the upper one must not.
bool isBeneathKind(const QWidget *widget)
{
    return qobject_cast<const QLabel *>(widget) || qobject_cast<const HatchedShape *>(widget)
           || qobject_cast<const VerticalGauge *>(widget);
}
} // namespace

// Holds one window against the tables above. The window is built once and shared by all the tests,
// which Qt Test runs in the order of their declaration. Only the current page is reset between
// tests, so a test that ticks a box, types text or picks an item has to undo it:
// startsInItsStoredState() and the help box test look at the same window after others have used
// it.
class TestLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    // Being declared first, it also runs first in a full run, so by the time the later tests start
    // each page has been shown once.
    void grabsEveryPage();
    void placesEveryControl_data();
    void placesEveryControl();
    void givesEveryControlItsLook_data();
    void givesEveryControlItsLook();
    void namesNoControlTwiceAndMissesNone();
    void standInsResolveForEveryNamedFont_data();
    void standInsResolveForEveryNamedFont();
    void captionsFitTheirControls();
    void captionsHaveNoAccelerators();

    void windowHasItsCaptionIconAndSize();
    void tabRowSpansTheNotebookInEightEqualTabs();
    void pagesStartAtTheirClientOrigin();
    void helpBoxLiesOverTheMemoAndTakesClicks();
    void checkBox2CoversTheRightEndOfCheckBox1();
    void staticsLieBeneathOverlappingControls();
    void tabOrderFollowsTheTables();
    void mousePointersChangeOverTheirButtons();

    void startsInItsStoredState();
    void editsTakeNoMoreThanTheirMaximum_data();
    void editsTakeNoMoreThanTheirMaximum();
    void spinEditsHoldZeroToSeven();
    void radioGroupReportsThePickedItem();
    void checkBoxesAndItemsTakeAClickAnywhereOnThem();
    void radioItemsStackInOneColumn();
    void clickLabelReportsAClick();
    void memoIsTheGrayTerminalMonitor();
    void gaugeFillsFromTheBottomWithinItsRange();
    void shapeIsHatchedWithoutOutline();

private:
    // Searches the whole widget tree under the window, so a control is found whatever page or box
    // it sits in. The result is null when the name is missing or the widget is not a T. It relies
    // on names being unique, which namesNoControlTwiceAndMissesNone() confirms.
    template<typename T = QWidget>
    T *control(const char *name) const
    {
        return m_form->findChild<T *>(QLatin1String(name));
    }
    TabbedNotebook *notebook() const { return control<TabbedNotebook>("TabbedNotebook1"); }
    void showPageOf(int place);
    void addRows();

    // Owns the window from initTestCase() to cleanupTestCase(). The helpers dereference it without
    // a check, so none of them may be called outside that span.
    std::unique_ptr<TForm1> m_form;
};

// Runs once before all the tests. The fonts and the environment have to be in place before the
// constructor runs, because the window under test is built only once. A failure here keeps Qt Test
// from running any of the test functions.
void TestLayout::initTestCase()
{
    installFontSubstitutes();
    // Points the port at a path that does not exist, so the outcome is the same on each machine.
    // The expected window title and the tool tip of Panel2 both contain this path and have to
    // change with it.
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1::Platform platform;
    // The process id makes the key differ between test programs that run at the same time.
    platform.instanceKey = QStringLiteral("tst_layout-%1").arg(QCoreApplication::applicationPid());
    m_form = std::make_unique<TForm1>(std::move(platform));
    m_form->show();
    // Clicks, grabs and the frame size need a window that is really on the screen, and show()
    // alone does not wait for that.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestLayout::cleanupTestCase()
{
    // Destroys the window while the application object still exists, which widgets require.
    // Resetting an empty pointer does no harm, so this also holds when no window was made.
    m_form.reset();
}

// Qt Test calls this before each test function and again before each data row. So a test may count
// on page 0 at its start, and one that needs another page has to turn to it itself.
void TestLayout::init()
{
    notebook()->setCurrentIndex(0);
}

// Brings up the page that holds a control. For the window and the help box, whose places are
// negative, the current page stays as it is.
void TestLayout::showPageOf(int place)
{
    // A page gets its final geometry when it is first shown.
    if (place >= 0) {
        notebook()->setCurrentIndex(place);
        // Layout requests are posted, not carried out at once. Delivering them here settles the
        // geometry before the caller measures it; otherwise a page shown for the first time could
        // still report its old size.
        QCoreApplication::sendPostedEvents();
    }
}

// Feeds the tests that run once per control. Only the index travels through the data table, so Row
// needs no registration as a meta type. The column name and type must match the QFETCH in those
// tests.
void TestLayout::addRows()
{
    QTest::addColumn<int>("row");
    // The cast keeps the comparison between signed numbers, since std::size() returns an unsigned
    // one.
    for (int i = 0; i < int(std::size(kRows)); ++i)
        QTest::newRow(kRows[i].name) << i;
}

// Qt Test finds this by name: the function with the suffix _data supplies the rows for the test of
// the same name without it.
void TestLayout::placesEveryControl_data()
{
    addRows();
}

// Compares one control with its row: class, position, caption, tool tip and state. Position is
// compared in window coordinates, so a wrong parent shows up even where the local coordinates
// happen to match.
void TestLayout::placesEveryControl()
{
    QFETCH(int, row);
    const Row &r = kRows[row];
    QWidget *widget = control(r.name);
    // Stops the row here when the control is missing, as everything below dereferences the
    // pointer.
    QVERIFY2(widget, r.name);
    QVERIFY2(widget->inherits(r.className), widget->metaObject()->className());
    // Has to come before the geometry is read, because a page that was never shown has not got its
    // final layout.
    showPageOf(r.place);

    // mapTo() adds up the offsets of all the parents between the control and the window. The size
    // is taken from the widget itself, so a layout that stretches or shrinks a control fails just
    // like one that moves it.
    const QRect inWindow(widget->mapTo(m_form.get(), QPoint(0, 0)), widget->size());
    QCOMPARE(inWindow, r.geometry.translated(placeOrigin(r.place)));

    // The first matching kind decides. Push buttons, check boxes and radio buttons share the first
    // branch, where doubled ampersands are folded. A label's text is compared as it stands, since
    // a plain label shows an ampersand literally: Label11 is listed with a single one. A label
    // without a listed caption, such as Image1, falls through unchecked, as do edits and spin
    // boxes.
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        QCOMPARE(shownCaption(button->text()), QString::fromUtf8(r.shown));
    else if (auto *label = qobject_cast<QLabel *>(widget); label && r.shown)
        QCOMPARE(label->text(), QString::fromUtf8(r.shown));
    else if (auto *box = qobject_cast<QGroupBox *>(widget))
        QCOMPARE(shownCaption(box->title()), QString::fromUtf8(r.shown));

    QCOMPARE(widget->toolTip(), QString::fromUtf8(r.hint ? r.hint : ""));
    // isEnabled() is also false when a parent is disabled, so a disabled page would show up in the
    // rows of its controls.
    QCOMPARE(widget->isEnabled(), !(r.flags & Disabled));
    // Asks for the control's own hidden state. isVisible() would be false for whatever sits inside
    // a closed help box, yet the labels there carry no Hidden flag; only the box itself does.
    QCOMPARE(widget->isHidden(), bool(r.flags & Hidden));
    if (auto *box = qobject_cast<QCheckBox *>(widget))
        QCOMPARE(box->isChecked(), bool(r.flags & Checked));
}

void TestLayout::givesEveryControlItsLook_data()
{
    addRows();
}

// Compares one control's font and colours with its row. Both are read from the widget's properties
// and not from painted pixels, so no page has to be shown first.
void TestLayout::givesEveryControlItsLook()
{
    QFETCH(int, row);
    const Row &r = kRows[row];
    QWidget *widget = control(r.name);
    QVERIFY(widget);
    // This is the font as requested, so family() gives the name from the table even when another
    // face is drawn in its place. Whether that face exists is the concern of
    // standInsResolveForEveryNamedFont().
    const QFont font = widget->font();
    const QString style = QString::fromLatin1(r.style);
    if (r.family) {
        QCOMPARE(font.family(), QString::fromUtf8(r.family));
        // The form keeps the size it was designed with; System, a face of one size, is drawn in
        // that one (13 px) whatever size a control asks for, as on the desktop it came from.
        QCOMPARE(widget->property("fontPixelSize").toInt(), r.pixelSize);
        // Label8 shows the difference: its row asks for System at 12, so the property must say 12
        // while the font in use must be 13. Label9 asks for 13 and gets 13 in both.
        QCOMPARE(font.pixelSize(), font.family() == u"System" ? 13 : r.pixelSize);
    } else {
        QCOMPARE(font.family(), QStringLiteral("System")); // the window font
        QCOMPARE(font.pixelSize(), 13);
        // Checks the table more than the widget: a style listed without a family would otherwise
        // be overlooked, as the window font is bold in any case.
        QCOMPARE(style, QString());
    }
    // A named family is bold only if its row says so, which makes CheckBox4 with its empty style a
    // regular face. Without a family the bold window font applies.
    QCOMPARE(font.bold(), r.family ? style.contains(u'b') : true);
    QCOMPARE(font.italic(), style.contains(u'i'));
    QCOMPARE(font.underline(), style.contains(u'u'));

    const QPalette palette = widget->palette();
    const QColor text = r.text ? QColor(QLatin1String(r.text)) : QColor(Qt::black);
    // foregroundRole() lets one line serve all kinds of control, since a button and a label take
    // their text colour from different palette roles. The Active group is named outright, so the
    // result does not depend on which window has the focus or on whether the control is disabled.
    QCOMPARE(palette.color(QPalette::Active, widget->foregroundRole()), text);
    if (r.back) {
        // Input fields paint their background with the Base role, other widgets with Window.
        // Looking at the wrong role would compare a colour that is never seen behind the text.
        const bool edit = qobject_cast<QLineEdit *>(widget) || qobject_cast<QSpinBox *>(widget)
                          || qobject_cast<MonitorMemo *>(widget);
        QCOMPARE(palette.color(QPalette::Active, edit ? QPalette::Base : QPalette::Window),
                 QColor(QLatin1String(r.back)));
        // A child widget does not paint its Window colour unless this is set, so without the check
        // a label could hold the right colour and still show its parent's.
        if (!edit)
            QVERIFY(widget->autoFillBackground());
    } else if (qobject_cast<QLabel *>(widget)) {
        QVERIFY2(!widget->autoFillBackground(), "a label paints its parent's colour");
    }
}

// Goes the opposite way from the row tests: they find listed controls that are missing, this one
// also finds controls of the window that no row describes. A new control therefore needs a row in
// kRows.
void TestLayout::namesNoControlTwiceAndMissesNone()
{
    // Only names of the form kind plus number count. This keeps out the helper widgets that Qt
    // creates inside spin boxes, scroll areas and tab bars.
    static const QRegularExpression controlName(
        QStringLiteral("^(Button|CheckBox|Edit|Label|RadioGroup|SpinEdit|Panel|Shape|Image|Gauge|GroupBox|Memo|"
                       "TabbedNotebook)\\d+$"));
    QStringList found;
    for (QWidget *widget : m_form->findChildren<QWidget *>()) {
        if (controlName.match(widget->objectName()).hasMatch())
            found.append(widget->objectName());
    }
    QStringList listed;
    for (const Row &r : kRows)
        listed.append(QString::fromLatin1(r.name));
    // The widgets come in the order of the object tree and the rows in the order of the table, so
    // both lists are sorted before they are compared.
    found.sort();
    listed.sort();
    QCOMPARE(found, listed);
    // The comparison above would pass if a name occurred twice in the window and twice in the
    // table. removeDuplicates() returns how many entries it dropped, so 0 proves that each name is
    // there once. It alters the list and therefore has to come last.
    QCOMPARE(listed.removeDuplicates(), 0);
}

void TestLayout::standInsResolveForEveryNamedFont_data()
{
    QTest::addColumn<QString>("family");
    // Holds the families of the table, the window font and MS Sans Serif, which only the tab row
    // uses. A family newly used in the window has to be added here by hand.
    for (const char *family : {"System", "Small Fonts", "MS Sans Serif", "Tahoma", "Arial", "Terminal",
                               "Zurich UBlkEx BT", "Brush Script MT"})
        QTest::newRow(family) << QString::fromLatin1(family);
}

void TestLayout::standInsResolveForEveryNamedFont()
{
    QFETCH(QString, family);
    QFont font(family);
    font.setPixelSize(13);
    // QFont only repeats the name it was asked for; QFontInfo tells which face the system really
    // picked.
    const QString resolved = QFontInfo(font).family();
    QVERIFY2(resolved == family || standInFamilies(family).contains(resolved), qPrintable(resolved));
    // Only scalable fallbacks of last resort may be missing; the packaged stand-in must be there.
    if (resolved != family)
        QCOMPARE(resolved, standInFamilies(family).first());
}

// Measures the captions of buttons, labels and tabs against the room they have. Misfits are
// collected and reported together at the end, so one run shows all of them with the width needed
// and, for buttons and labels, the width available.
void TestLayout::captionsFitTheirControls()
{
    // Every caption is read in full at the stand-in fonts.
    QStringList tooWide;
    for (QAbstractButton *button : m_form->findChildren<QAbstractButton *>()) {
        if (button->text().isEmpty())
            continue;
        const QFontMetrics metrics(button->font());
        int room = button->width();
        // Check boxes and radio buttons give part of their width to the indicator, and how much is
        // up to the style. So the style is asked for the rectangle that is left for the caption.
        if (qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button)) {
            QStyleOptionButton option;
            // Copies the size, state and font metrics of the button into the option. The style
            // works from the option, so without this it would have no rectangle to divide.
            option.initFrom(button);
            const QRect label = button->style()->subElementRect(
                qobject_cast<QCheckBox *>(button) ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents,
                &option, button);
            room = label.width();
        } else {
            // Button1 is 41 pixels wide, which leaves 37 for its caption.
            room -= 4; // the bevel on both sides
        }
        // Measures the caption as it is read: the doubled ampersand would otherwise count as two
        // characters and ask for too much room.
        const int needed = inkWidth(metrics, shownCaption(button->text()));
        // The height is held against the whole button, without taking off a bevel. The message
        // gives only widths, so a caption that is merely too tall is listed with a needed width
        // that fits.
        if (needed > room || metrics.height() > button->height())
            tooWide.append(QStringLiteral("%1 needs %2 of %3").arg(button->objectName()).arg(needed).arg(room));
    }
    for (QLabel *label : m_form->findChildren<QLabel *>()) {
        if (label->text().isEmpty())
            continue;
        // The frame takes its width on the left and on the right. A label without a frame has a
        // frame width of 0 and keeps its full width.
        const int room = label->width() - 2 * label->frameWidth();
        const int needed = inkWidth(QFontMetrics(label->font()), label->text());
        if (needed > room)
            tooWide.append(QStringLiteral("%1 needs %2 of %3").arg(label->objectName()).arg(needed).arg(room));
    }
    QTabBar *tabs = notebook()->tabBar();
    for (int i = 0; i < tabs->count(); ++i) {
        const int needed = inkWidth(QFontMetrics(tabs->font()), shownCaption(tabs->tabText(i)));
        // Each tab loses 4 pixels to its edges, as a button does: a tab of 45 pixels has room for
        // 41.
        if (needed > tabs->tabRect(i).width() - 4)
            tooWide.append(QStringLiteral("tab %1 needs %2").arg(i).arg(needed));
    }
    QVERIFY2(tooWide.isEmpty(), qPrintable(tooWide.join(u", ")));
}

// An ampersand before a letter would underline it and give the control an Alt shortcut. mnemonic()
// returns an empty sequence for a text without one and skips a doubled ampersand, so "R&&S" passes
// where "R&S" would claim Alt+S.
void TestLayout::captionsHaveNoAccelerators()
{
    QStringList texts;
    for (QAbstractButton *button : m_form->findChildren<QAbstractButton *>())
        texts.append(button->text());
    for (QGroupBox *box : m_form->findChildren<QGroupBox *>())
        texts.append(box->title());
    for (int i = 0; i < notebook()->count(); ++i)
        texts.append(notebook()->tabText(i));
    for (const QString &text : texts)
        QVERIFY2(QKeySequence::mnemonic(text).isEmpty(), qPrintable(text));
}

void TestLayout::windowHasItsCaptionIconAndSize()
{
    // The 74 spaces are part of the title and push the port's state to the right. The path in it
    // is the one set in initTestCase().
    QCOMPARE(m_form->windowTitle(),
             QStringLiteral(" KAVELwin   v2.00") + QString(74, u' ') + QStringLiteral("/nonexistent not found"));
    QVERIFY(!m_form->windowIcon().isNull());
    QCOMPARE(m_form->windowIcon().pixmap(32, 32).size(), QSize(32, 32));
    QVERIFY(m_form->findChildren<QMenuBar *>().isEmpty());
    // Frame and client together take the outer size, whatever frame the platform draws.
    QTRY_COMPARE(m_form->frameGeometry().size(), QSize(623, 450));
    // Read only after the outer size has settled, since margins taken earlier could still be zero.
    // With margins of 4 on the left, right and bottom and 24 on top, the client area would have to
    // be 615 by 422.
    const QMargins frame = m_form->windowHandle()->frameMargins();
    QCOMPARE(m_form->size(), QSize(623 - frame.left() - frame.right(), 450 - frame.top() - frame.bottom()));

    auto *image = control<QLabel>("Image1");
    // The picture is 32 by 32 in a label of 33 by 33, so this also shows that the label does not
    // scale it.
    QCOMPARE(image->pixmap().size(), QSize(32, 32));
    // Images in different pixel formats do not compare as equal even when they look the same, so
    // both sides are converted to one format first.
    QCOMPARE(image->pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
             QImage(QStringLiteral(":/icons/kavel.png")).convertToFormat(QImage::Format_ARGB32));
}

// Walks the tabs from left to right and checks that they join without a gap or an overlap and end
// exactly at the notebook's right edge.
void TestLayout::tabRowSpansTheNotebookInEightEqualTabs()
{
    QTabBar *tabs = notebook()->tabBar();
    QCOMPARE(tabs->count(), 8);
    const QStringList shown{QStringLiteral("Main"), QStringLiteral("Ident"), QStringLiteral("Title"),
                            QStringLiteral("Time"), QStringLiteral("R&S"), QStringLiteral("Create"),
                            QStringLiteral("Service"), QStringLiteral("About")};
    int left = 0;
    for (int i = 0; i < tabs->count(); ++i) {
        QCOMPARE(shownCaption(tabs->tabText(i)), shown.at(i));
        const QRect tab = tabs->tabRect(i);
        QCOMPARE(tab.left(), left);
        // 361 does not divide by 8: the quotient is 45 with 1 left over. So seven tabs are 45 wide
        // and one is 46, and the test leaves open which one takes the extra pixel.
        QVERIFY2(tab.width() == 361 / 8 || tab.width() == 361 / 8 + 1, qPrintable(QString::number(tab.width())));
        QCOMPARE(tab.top(), 0);
        // right() is the last pixel inside the rectangle, so the next tab begins one further on. A
        // first tab of 45 pixels runs from 0 to 44 and the second starts at 45.
        left = tab.right() + 1;
    }
    // After the last tab this is the sum of all the widths, which ties the eight tabs to the full
    // width of the notebook.
    QCOMPARE(left, 361);
    QCOMPARE(tabs->mapTo(notebook(), QPoint(0, 0)), QPoint(0, 0));
    QCOMPARE(tabs->font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(tabs->font().pixelSize(), 11);
    QVERIFY(!tabs->font().bold());
    QCOMPARE(notebook()->currentIndex(), 0);
}

void TestLayout::pagesStartAtTheirClientOrigin()
{
    for (int i = 0; i < notebook()->count(); ++i) {
        showPageOf(i);
        QWidget *page = notebook()->widget(i);
        QCOMPARE(page->mapTo(notebook(), QPoint(0, 0)), kPageOrigin);
        // A page loses 5 pixels on the left and right, 26 at the top and 5 at the bottom, which
        // makes it 351 by 130.
        QCOMPARE(page->size(), QSize(361 - 10, 161 - 26 - 5));
        QVERIFY(page->isVisible());
    }
}

// Opens the help box with its check box and asks the window which widget lies under given points.
// The box covers x from 496 to 592 and y from 24 to 192, all of it within the memo.
void TestLayout::helpBoxLiesOverTheMemoAndTakesClicks()
{
    auto *box = control<QGroupBox>("GroupBox1");
    auto *memo = control<MonitorMemo>("Memo1");
    auto *colours = control<QCheckBox>("CheckBox14");
    const QString before = memo->toPlainText();
    QVERIFY(box->isHidden());
    // Among siblings the order in this list is the stacking order: a later child is drawn above an
    // earlier one and is the first to be hit by the mouse.
    const QObjectList &siblings = m_form->children();
    QVERIFY(siblings.indexOf(box) > siblings.indexOf(memo));
    QVERIFY(box->autoFillBackground()); // the memo's text does not show through

    QTest::mouseClick(colours, Qt::LeftButton, {}, QPoint(6, colours->height() / 2));
    QVERIFY(colours->isChecked());
    QVERIFY(box->isVisible());
    // Points near the top left corner, in the middle and at the very last pixel on the bottom
    // right, so that a box that is too small or shifted is noticed.
    for (const QPoint at : {QPoint(497, 30), QPoint(560, 100), QPoint(592, 192)}) {
        QWidget *hit = m_form->childAt(at);
        // childAt() returns the innermost widget, which may be one of the labels in the box; that
        // counts as a hit on the box as well.
        QVERIFY2(hit == box || box->isAncestorOf(hit), qPrintable(hit ? hit->objectName() : QString()));
    }
    // One pixel left of the box. The memo is a scroll area whose viewport lies on top of it, so
    // either of the two may be the answer.
    QWidget *beside = m_form->childAt(QPoint(495, 100));
    QVERIFY(beside == memo || memo->isAncestorOf(beside));

    // Closes the box again, which checks the way back and leaves the window as the later tests
    // expect it. The memo's text is compared afterwards, since showing the help must not write to
    // the monitor.
    QTest::mouseClick(colours, Qt::LeftButton, {}, QPoint(6, colours->height() / 2));
    QVERIFY(!colours->isChecked());
    QVERIFY(box->isHidden());
    QCOMPARE(memo->toPlainText(), before);
}

void TestLayout::checkBox2CoversTheRightEndOfCheckBox1()
{
    showPageOf(3);
    auto *first = control<QCheckBox>("CheckBox1");
    auto *second = control<QCheckBox>("CheckBox2");
    QWidget *page = notebook()->widget(3);
    QVERIFY(page->children().indexOf(second) > page->children().indexOf(first));

    // The strip where the two overlap, left of CheckBox2's caption.
    const QPoint overlap = second->mapTo(page, QPoint(6, second->height() / 2));
    QVERIFY(first->geometry().contains(overlap));
    QCOMPARE(page->childAt(overlap), second);
    // mouseClick() delivers the event straight to the widget it is given and ignores what lies
    // above it. Clicking whatever childAt() finds makes the stacking order count.
    QTest::mouseClick(page->childAt(overlap), Qt::LeftButton, {}, QPoint(6, second->height() / 2));
    QVERIFY(second->isChecked());
    QVERIFY(!first->isChecked());
    // Unticks the box again, since the window is shared with the tests that follow.
    QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(6, second->height() / 2));
    QVERIFY(!second->isChecked());
}

// Looks for siblings that overlap where one only shows something and the other takes input. The
// input control has to come later in its parent's list of children; otherwise the passive widget
// would cover part of it and catch the mouse there.
void TestLayout::staticsLieBeneathOverlappingControls()
{
    int pairs = 0;
    for (QWidget *parent : m_form->findChildren<QWidget *>()) {
        const QObjectList &children = parent->children();
        for (QObject *a : children) {
            auto *beneath = qobject_cast<QWidget *>(a);
            // Widgets without a name are internal parts of others, not controls of the tables, and
            // are left out as the lower half of a pair.
            if (!beneath || !isBeneathKind(beneath) || beneath->objectName().isEmpty())
                continue;
            for (QObject *b : children) {
                auto *over = qobject_cast<QWidget *>(b);
                // Siblings have the same parent and thus the same coordinate system, so their
                // geometries can be compared without mapping.
                if (!over || isBeneathKind(over) || !over->geometry().intersects(beneath->geometry()))
                    continue;
                ++pairs;
                QVERIFY2(children.indexOf(beneath) < children.indexOf(over),
                         qPrintable(beneath->objectName() + QStringLiteral(" over ") + over->objectName()));
            }
        }
    }
    // Without a minimum the test would pass when no pair was found at all. Both expected overlaps
    // are a single pixel deep: Label12 ends at x = 280, where Edit15 begins, and the gauge starts
    // at y = 24, the last row of CheckBox16.
    QVERIFY(pairs >= 2); // Label12 under Edit15, the gauge under CheckBox16
}

// Follows the focus chain once around from Button1 and keeps the names that the table knows. A
// control missing from the chain shortens the list and one out of place changes its order, so a
// single comparison covers both.
void TestLayout::tabOrderFollowsTheTables()
{
    QStringList expected;
    for (const char *name : kTabOrder)
        expected.append(QString::fromLatin1(name));
    QStringList chain;
    QWidget *start = control("Button1");
    QWidget *widget = start;
    // The chain is a ring, so the walk ends when it returns to its start. The test stands at the
    // bottom of the loop because the start itself has to be recorded first.
    do {
        // Containers, labels and the inner widgets of spin boxes are in the chain as well and are
        // skipped here, because kTabOrder does not list them.
        if (expected.contains(widget->objectName()) && !chain.contains(widget->objectName()))
            chain.append(widget->objectName());
        widget = widget->nextInFocusChain();
    } while (widget != start);
    QCOMPARE(chain, expected);
}

void TestLayout::mousePointersChangeOverTheirButtons()
{
    QCOMPARE(control("Button13")->cursor().shape(), Qt::ForbiddenCursor);
    QCOMPARE(control("Button12")->cursor().shape(), Qt::SplitHCursor);
    QCOMPARE(control("Button35")->cursor().shape(), Qt::ForbiddenCursor);
    // cursor() would return the parent's pointer for a button that has none of its own. The
    // attribute tells whether one was set on the button itself.
    QVERIFY(!control("Button20")->testAttribute(Qt::WA_SetCursor));
}

// Checks the values the window has before the user touches it. It runs after tests that have
// already clicked in the same window, so it also fails when one of them did not clean up.
void TestLayout::startsInItsStoredState()
{
    QCOMPARE(notebook()->currentIndex(), 0);
    for (QCheckBox *box : m_form->findChildren<QCheckBox *>()) {
        const bool checkedAtStart = box->objectName() == u"CheckBox13" || box->objectName() == u"CheckBox16";
        QVERIFY2(box->isChecked() == checkedAtStart, qPrintable(box->objectName()));
    }
    const QList<RadioGroup *> groups = m_form->findChildren<RadioGroup *>();
    QCOMPARE(groups.size(), 6);
    for (RadioGroup *group : groups) {
        // -1 means that neither of the two items is picked.
        QCOMPARE(group->ItemIndex(), -1);
        QCOMPARE(group->Items().size(), 2);
    }
    for (QSpinBox *spin : m_form->findChildren<QSpinBox *>())
        QCOMPARE(spin->value(), 0);
    for (QLineEdit *edit : m_form->findChildren<QLineEdit *>()) {
        // A spin box contains a line edit of its own that shows its number, so that one is not
        // empty. Its parent is the spin box, which is how it is told apart from the real edits.
        if (!qobject_cast<QSpinBox *>(edit->parentWidget()))
            QVERIFY2(edit->text().isEmpty(), qPrintable(edit->objectName()));
    }
    auto *gauge = control<VerticalGauge>("Gauge1");
    QCOMPARE(gauge->Progress(), 0);
    QCOMPARE(gauge->MaxValue(), 100);

    auto *memo = control<MonitorMemo>("Memo1");
    // Three lines, each ended as stored lines are, the last of them empty: what comes in
    // starts on the line below it.
    const QString greeting = QStringLiteral("KAVEL system monitor\nhttps://kavelwin.example.org\n\n");
    QCOMPARE(memo->toPlainText(), greeting);
    // The position after the last character, so the cursor stands on the empty line below the
    // greeting.
    QCOMPARE(memo->cursorPosition(), greeting.size());
    QVERIFY(!memo->hasSelectedText());

    QStringList disabled;
    for (QAbstractButton *button : m_form->findChildren<QAbstractButton *>()) {
        if (!button->isEnabled())
            disabled.append(button->objectName());
    }
    // Sorted because findChildren() follows the object tree, not the numbers in the names. The
    // five expected buttons are those with the Disabled flag in kRows.
    disabled.sort();
    QCOMPARE(disabled, QStringList({QStringLiteral("Button42"), QStringLiteral("Button63"), QStringLiteral("Button64"),
                                    QStringLiteral("Button65"), QStringLiteral("Button72")}));
}

void TestLayout::editsTakeNoMoreThanTheirMaximum_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("maximum");
    for (const Row &r : kRows) {
        // The exact class name keeps out the spin boxes, whose range has a test of its own.
        if (QLatin1String(r.className) == QLatin1String("QLineEdit"))
            QTest::newRow(r.name) << QString::fromLatin1(r.name) << r.maxLength;
    }
}

// Types more characters than an edit may hold and counts what remains.
void TestLayout::editsTakeNoMoreThanTheirMaximum()
{
    QFETCH(QString, name);
    QFETCH(int, maximum);
    auto *edit = m_form->findChild<QLineEdit *>(name);
    QVERIFY(edit);
    // Three characters beyond the limit: Edit14 takes 1 and is sent 4, Edit2 takes 8 and is sent
    // 11. An edit without a limit is sent 40 and must keep them all.
    const int typed = maximum < 0 ? 40 : maximum + 3;
    QTest::keyClicks(edit, QString(typed, u'7'));
    QCOMPARE(edit->text().size(), maximum < 0 ? typed : maximum);
    // The edits must be empty again for whatever uses the window next.
    edit->clear();
}

// Steps far past both ends to see that the value stops there and does not wrap around: 0 plus 9
// gives 7, and 7 minus 20 gives 0. The spin box thereby ends at the value it started with.
void TestLayout::spinEditsHoldZeroToSeven()
{
    for (const char *name : {"SpinEdit2", "SpinEdit3", "SpinEdit4", "SpinEdit5"}) {
        auto *spin = control<QSpinBox>(name);
        QCOMPARE(spin->minimum(), 0);
        QCOMPARE(spin->maximum(), 7);
        QCOMPARE(spin->singleStep(), 1);
        spin->stepBy(9);
        QCOMPARE(spin->value(), 7);
        spin->stepBy(-20);
        QCOMPARE(spin->value(), 0);
    }
}

void TestLayout::radioGroupReportsThePickedItem()
{
    auto *group = control<RadioGroup>("RadioGroup9");
    QCOMPARE(group->Items(), QStringList({QStringLiteral(" KBD"), QStringLiteral(" COM")}));
    // Records each emission from here on, so its size is the number of reported clicks so far.
    QSignalSpy clicked(group, &RadioGroup::clicked);
    // Six pixels from the left edge and halfway down is where the round indicator is drawn, so
    // this is an ordinary click on the item.
    QTest::mouseClick(group->item(1), Qt::LeftButton, {}, QPoint(6, group->item(1)->height() / 2));
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(group->ItemIndex(), 1);
    QTest::mouseClick(group->item(0), Qt::LeftButton, {}, QPoint(6, group->item(0)->height() / 2));
    QCOMPARE(clicked.size(), 2);
    QCOMPARE(group->ItemIndex(), 0);

    // Stored states change without a click being reported.
    group->setItemIndex(-1);
    QCOMPARE(group->ItemIndex(), -1);
    QCOMPARE(clicked.size(), 2);
}

void TestLayout::checkBoxesAndItemsTakeAClickAnywhereOnThem()
{
    showPageOf(4);
    auto *box = control<QCheckBox>("CheckBox17"); // " ID on P1" in a box 97 wide
    // For a box 97 wide and 17 high this is the point (95, 8), close to the right edge.
    const QPoint pastCaption(box->width() - 2, box->height() / 2);
    // Makes sure that the point really lies beyond the caption, with 20 pixels allowed for the
    // indicator. If the caption reached that far, the clicks below would prove nothing about the
    // empty area.
    QVERIFY(QFontMetrics(box->font()).horizontalAdvance(box->text()) + 20 < pastCaption.x());
    QTest::mouseClick(box, Qt::LeftButton, {}, pastCaption);
    QVERIFY(box->isChecked());
    // A second click on the same spot shows that it works in both directions and puts the box
    // back.
    QTest::mouseClick(box, Qt::LeftButton, {}, pastCaption);
    QVERIFY(!box->isChecked());

    showPageOf(3);
    auto *group = control<RadioGroup>("RadioGroup1");
    QRadioButton *mix = group->item(1);
    QTest::mouseClick(mix, Qt::LeftButton, {}, QPoint(mix->width() - 2, mix->height() / 2));
    QCOMPARE(group->ItemIndex(), 1);
    // Clears the choice, so the group is left as it was found.
    group->setItemIndex(-1);
}

void TestLayout::radioItemsStackInOneColumn()
{
    for (RadioGroup *group : m_form->findChildren<RadioGroup *>()) {
        const QRect top = group->item(0)->geometry();
        const QRect bottom = group->item(1)->geometry();
        QCOMPARE(top.left(), bottom.left());
        // bottom() is the last row inside the rectangle, so "less than" already means that the two
        // items share no row.
        QVERIFY(top.bottom() < bottom.top());
        // The first item starts below the height of one line of text, which keeps it clear of the
        // group's title.
        QVERIFY(top.top() >= group->fontMetrics().height());
        QVERIFY(group->rect().contains(top) && group->rect().contains(bottom));
        QCOMPARE(group->item(0)->font(), group->font());
        QCOMPARE(group->item(0)->toolTip(), QString()); // hovering an item shows the group's hint
    }
}

void TestLayout::clickLabelReportsAClick()
{
    auto *label = control<ClickableLabel>("Label11");
    QSignalSpy clicked(label, &ClickableLabel::clicked);
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(20, 8));
    QCOMPARE(clicked.size(), 1);
    // A press that ends outside the label is no click.
    QTest::mousePress(label, Qt::LeftButton, {}, QPoint(20, 8));
    // The point has a negative x and so lies to the left of the label. The release still goes to
    // the label that was pressed, as it does with a real mouse, and the label has to judge the
    // position itself.
    QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(-30, 8));
    QCOMPARE(clicked.size(), 1);
    QVERIFY(control<ClickableLabel>("Label10"));
    QVERIFY(control<ClickableLabel>("Label30"));
}

void TestLayout::memoIsTheGrayTerminalMonitor()
{
    auto *memo = control<MonitorMemo>("Memo1");
    // The font that is really drawn, not the name in the table, which is Terminal. The test
    // therefore needs this face to be installed.
    QCOMPARE(QFontInfo(memo->font()).family(), QStringLiteral("Terminus (TTF)"));
    QCOMPARE(memo->font().pixelSize(), 16);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!memo->verticalScrollBar()->isVisible());
    const QImage shot = memo->grab().toImage();
    // The memo is 598 by 225, so the sample is at (299, 215). The greeting has only a few lines of
    // 16 pixels at the top, so this spot shows the bare background.
    QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() - 10), QColor(0x80, 0x80, 0x80));
}

void TestLayout::gaugeFillsFromTheBottomWithinItsRange()
{
    // A gauge of its own without a parent, so the one in the window keeps its stored progress.
    VerticalGauge gauge;
    gauge.resize(12, 100);
    QCOMPARE(gauge.MaxValue(), 100);
    gauge.setProgress(50);
    // Values outside 0 to 100 are dropped, not moved to the nearest limit: after 101 and -1 the
    // gauge still has to read 50.
    gauge.setProgress(101);
    gauge.setProgress(-1);
    QCOMPARE(gauge.Progress(), 50);
    const QImage shot = gauge.grab().toImage();
    // At 50 of 100 in a gauge 100 pixels high, the lower half is filled: rows 50 to 99 are red and
    // rows 0 to 49 cyan. The samples at 50 and 49 pin the edge to the exact pixel.
    QCOMPARE(shot.pixelColor(6, 99), QColor(Qt::red));
    QCOMPARE(shot.pixelColor(6, 50), QColor(Qt::red));
    QCOMPARE(shot.pixelColor(6, 49), QColor(Qt::cyan));
    QCOMPARE(shot.pixelColor(0, 0), QColor(Qt::cyan)); // no border
    // Lowering the maximum below the progress does pull the progress down with it, from 50 to 20,
    // unlike a progress value that is out of range.
    gauge.setMaxValue(20);
    QCOMPARE(gauge.Progress(), 20);
    // A range of zero leaves nothing to divide by when the filled part is worked out. The gauge
    // has to accept it and paint itself empty.
    gauge.setMaxValue(0);
    QCOMPARE(gauge.Progress(), 0);
    QCOMPARE(gauge.grab().toImage().pixelColor(6, 99), QColor(Qt::cyan));
}

void TestLayout::shapeIsHatchedWithoutOutline()
{
    auto *shape = control<HatchedShape>("Shape1");
    QCOMPARE(shape->BrushColor(), QColor(0x00, 0x80, 0x80));
    QWidget *page = notebook()->widget(0);
    // Grabs the page and not the shape, so the picture includes what shows through between the
    // lines. The row gives the shape a size of 337 by 4.
    const QImage shot = page->grab(shape->geometry()).toImage();
    const QColor teal(0x00, 0x80, 0x80);
    // Counts the rows that are teal in the middle. A solid fill would give 4 and an outline at
    // least 2, while the hatching has to give exactly 1.
    int tealRows = 0;
    for (int y = 0; y < shot.height(); ++y) {
        const bool line = shot.pixelColor(shot.width() / 2, y) == teal;
        tealRows += line;
        // The line has to be there near the left edge as well. Either of two neighbouring pixels
        // will do.
        if (line)
            QVERIFY(shot.pixelColor(1, y) == teal || shot.pixelColor(2, y) == teal);
    }
    QCOMPARE(tealRows, 1);
    QVERIFY(shot.pixelColor(shot.width() / 2, 0) != teal); // no outline along the top
}

// Saves a picture of each page and one with the help box open, for looking at by eye. What it
// checks itself is only that the pictures have the size of the window and can be written.
void TestLayout::grabsEveryPage()
{
    // Falls back to the system's temporary directory when the variable is not set, so the test
    // also runs outside a build tree.
    const QString dir = qEnvironmentVariable("KAVEL_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/shots");
    // mkpath() also succeeds when the directory is already there, so a second run works and
    // overwrites the pictures.
    QVERIFY(QDir().mkpath(dir));
    for (int i = 0; i < notebook()->count(); ++i) {
        showPageOf(i);
        const QImage shot = m_form->grab().toImage();
        QCOMPARE(shot.size(), m_form->size());
        QVERIFY(shot.save(QStringLiteral("%1/layout-page%2.png").arg(dir).arg(i)));
    }
    auto *colours = control<QCheckBox>("CheckBox14");
    QTest::mouseClick(colours, Qt::LeftButton, {}, QPoint(6, colours->height() / 2));
    QVERIFY(m_form->grab().toImage().save(dir + QStringLiteral("/layout-colours.png")));
    // Closes the help box again. helpBoxLiesOverTheMemoAndTakesClicks() and the GroupBox1 row both
    // start from a hidden box.
    QTest::mouseClick(colours, Qt::LeftButton, {}, QPoint(6, colours->height() / 2));
    QVERIFY(!colours->isChecked());
}

// Supplies main() with a QApplication, which widgets need. The class is declared in a source file
// and not in a header, so the moc output has to be included below it.
QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
