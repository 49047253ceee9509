// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kavelwin.h"
#include "ui_Kavelwin.h"

#include "ClickableLabel.h"
#include "Commands.h"
#include "RadioGroup.h"

#include "SoundFX.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <initializer_list>

// Every handler builds its command from the window as it is now, stores it and sends it. The
// builders decide the bytes; what is left here is reading controls and talking to the user.

void TForm1::send(QObject *Sender, const ::CommandBuffer &command)
{
    // The member hides the type of the same name, hence ::CommandBuffer in the signatures. Poslji1
    // is handed the sender but no bytes, so the store has to come first, or the previous command
    // would go out.
    CommandBuffer = command;
    Poslji1(Sender);
}

// Lets handlers pass a fixed command as a string literal. The explicit conversion to
// ::CommandBuffer selects the other overload; passing the view on unchanged would make this one
// call itself without end.
void TForm1::send(QObject *Sender, QByteArrayView literal)
{
    send(Sender, ::CommandBuffer(literal));
}

// The stem names the setting and the builder adds the state. Qt changes a check box before it
// emits clicked, so isChecked() is the state the user has just chosen, not the one before the
// click.
void TForm1::sendToggle(QObject *Sender, const QCheckBox *box, QByteArrayView stem)
{
    send(Sender, Commands::toggle(stem, box->isChecked()));
}

// The literals are given in item order: with "J20" and "J21", the first item of the group sends
// J20 and the second J21.
void TForm1::sendChoice(QObject *Sender, const RadioGroup *group, QByteArrayView first, QByteArrayView second)
{
    // The builder may return no command for an index. Then nothing is sent and CommandBuffer keeps
    // what it held.
    if (const auto command = Commands::choice(first, second, group->ItemIndex()))
        send(Sender, *command);
}

// Unlike sendChecked(), this shows no message and does not rewrite the box. An empty box is no
// special case here: whatever the builder makes of it is sent.
void TForm1::sendTextLine(QObject *Sender, QByteArrayView prefix, const QLineEdit *edit)
{
    send(Sender, Commands::textLine(prefix, edit->text()));
}

void TForm1::sendColour(QObject *Sender, QByteArrayView prefix, const QSpinBox *spin)
{
    // Reads the text rather than value(), so the builder judges what stands in the box against the
    // limits set on the control. cleanText() leaves out any prefix, suffix and surrounding blanks.
    const int value = Commands::spinValue(spin->cleanText(), spin->minimum(), spin->maximum());
    send(Sender, Commands::colour(prefix, value));
}

// Each field, X first, either shows its message or gets its number back in plain decimal, so
// the field shows what goes out. Only a command whose fields all passed is stored and sent.
void TForm1::sendChecked(QObject *Sender, const Commands::CheckedCommand &result,
                         std::initializer_list<QLineEdit *> edits)
{
    // This iterator runs in step with result.fields and has no bounds check. Callers must list at
    // least as many boxes as the result has fields, in the order their texts went to the builder.
    auto edit = edits.begin();
    for (const Commands::FieldCheck &check : result.fields) {
        // Example: X is refused and Y is read as 7. X keeps its text and a message names it, Y is
        // set to "7", and no command goes out. Two refused fields give two messages, one after the
        // other.
        if (check.value)
            (*edit)->setText(QString::number(*check.value));
        else
            showMessage(Commands::outOfRangeMessage(check.field));
        // Moves on after a refused field too; otherwise the number for Y would be written into the
        // box of X.
        ++edit;
    }
    // When a field was refused, CommandBuffer keeps the earlier command. Button52Click differs: it
    // stores its result either way.
    if (result.command)
        send(Sender, *result.command);
}

// The digit matches the button number up to Button7; D8 and D9 belong to Button44 and Button49. Do
// not derive a command from a control's name.
void TForm1::Button1Click(QObject *Sender) { send(Sender, "D1"); }
void TForm1::Button2Click(QObject *Sender) { send(Sender, "D2"); }
void TForm1::Button3Click(QObject *Sender) { send(Sender, "D3"); }
void TForm1::Button4Click(QObject *Sender) { send(Sender, "D4"); }
void TForm1::Button5Click(QObject *Sender) { send(Sender, "D5"); }
void TForm1::Button6Click(QObject *Sender) { send(Sender, "D6"); }
void TForm1::Button7Click(QObject *Sender) { send(Sender, "D7"); }
void TForm1::Button44Click(QObject *Sender) { send(Sender, "D8"); }
void TForm1::Button49Click(QObject *Sender) { send(Sender, "D9"); }
void TForm1::Button8Click(QObject *Sender) { send(Sender, "*"); }
void TForm1::Button14Click(QObject *Sender) { send(Sender, "V"); }
// The cursor pad sends the digits of a numeric keypad's arrows.
void TForm1::Button15Click(QObject *Sender) { send(Sender, "8"); }
// On a numeric keypad 4 is left, 6 is right and 2 is down, so Button16, Button17 and Button18
// complete the pad that Button15 starts with 8 for up.
void TForm1::Button16Click(QObject *Sender) { send(Sender, "4"); }
void TForm1::Button17Click(QObject *Sender) { send(Sender, "6"); }
void TForm1::Button18Click(QObject *Sender) { send(Sender, "2"); }
void TForm1::Button22Click(QObject *Sender) { send(Sender, "X"); }
void TForm1::Button23Click(QObject *Sender) { send(Sender, "W"); }
void TForm1::Button24Click(QObject *Sender) { send(Sender, "Y"); }
void TForm1::Button54Click(QObject *Sender) { send(Sender, "M1"); }
void TForm1::Button55Click(QObject *Sender) { send(Sender, "M2"); }
void TForm1::Button73Click(QObject *Sender) { send(Sender, "M3"); }
void TForm1::Button13Click(QObject *Sender) { send(Sender, "@Y"); }
void TForm1::Button12Click(QObject *Sender) { send(Sender, "SY"); }
void TForm1::CheckBox13Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox13, "!1"); }

// The unit numbers its standards the other way round: PAL, the first item, is "J11".
void TForm1::RadioGroup8Click(QObject *Sender) { sendChoice(Sender, ui->RadioGroup8, "J11", "J10"); }
// From here on the first item takes the digit 0, here J20. RadioGroup8 is the one group in this
// file whose literals run from 1 to 0.
void TForm1::RadioGroup9Click(QObject *Sender) { sendChoice(Sender, ui->RadioGroup9, "J20", "J21"); }
void TForm1::RadioGroup10Click(QObject *Sender) { sendChoice(Sender, ui->RadioGroup10, "J30", "J31"); }
void TForm1::RadioGroup11Click(QObject *Sender) { sendChoice(Sender, ui->RadioGroup11, "J60", "J61"); }

void TForm1::Button9Click(QObject *Sender) { sendTextLine(Sender, "L1", ui->Edit2); }
void TForm1::Button10Click(QObject *Sender) { sendTextLine(Sender, "L2", ui->Edit3); }
void TForm1::Button11Click(QObject *Sender) { sendTextLine(Sender, "L3", ui->Edit4); }
void TForm1::Button19Click(QObject *Sender) { sendTextLine(Sender, "L4", ui->Edit5); }
// The numbers cross over here: L5 takes its text from Edit7 and L6 from Edit6. Button, box and
// line number have to be changed together.
void TForm1::Button30Click(QObject *Sender) { sendTextLine(Sender, "L5", ui->Edit7); }
void TForm1::Button29Click(QObject *Sender) { sendTextLine(Sender, "L6", ui->Edit6); }
void TForm1::Button31Click(QObject *Sender) { sendTextLine(Sender, "L7", ui->Edit8); }
// The two title boxes use L9 and L0. L8 lies between them and the lines above, but belongs to
// Edit22 and is sent by Button51Click.
void TForm1::Button32Click(QObject *Sender) { sendTextLine(Sender, "L9", ui->Edit9); }
void TForm1::Button33Click(QObject *Sender) { sendTextLine(Sender, "L0", ui->Edit10); }
void TForm1::CheckBox5Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox5, "J4"); }
void TForm1::CheckBox6Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox6, "J5"); }

// Does not go through send(), which would transmit at once; here the length check decides between
// sending and showing a message.
void TForm1::Button52Click(QObject *Sender)
{
    // Stored even when it is not sent: the buffer always holds the last command built.
    const Commands::DateTimeCommand result = Commands::dateTime(ui->Edit1->text());
    CommandBuffer = result.command;
    if (result.lengthMatches)
        Poslji1(Sender);
    else
        showMessage(Commands::dateTimeLengthMessage());
}

void TForm1::Button51Click(QObject *Sender) { sendTextLine(Sender, "L8", ui->Edit22); }
// Button56Click sends the same O5, so a change to this command has to be made in both handlers.
void TForm1::Button53Click(QObject *Sender) { send(Sender, "O5"); }
// The K stems are spread over two groups of boxes: K7 to K9 here, K1 to K6 further down. A new K
// command must avoid the numbers used in both.
void TForm1::CheckBox1Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox1, "K7"); }
void TForm1::CheckBox2Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox2, "K8"); }
void TForm1::CheckBox15Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox15, "K9"); }
void TForm1::CheckBox8Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox8, "O9"); }
void TForm1::RadioGroup1Click(QObject *Sender) { sendChoice(Sender, ui->RadioGroup1, "O80", "O81"); }
void TForm1::RadioGroup3Click(QObject *Sender) { sendChoice(Sender, ui->RadioGroup3, "O70", "O71"); }

// K1 and K2 belong to CheckBox17 and CheckBox18, while K3 to K6 follow CheckBox9 to CheckBox12 in
// order.
void TForm1::CheckBox17Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox17, "K1"); }
void TForm1::CheckBox18Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox18, "K2"); }
void TForm1::CheckBox9Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox9, "K3"); }
void TForm1::CheckBox10Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox10, "K4"); }
void TForm1::CheckBox11Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox11, "K5"); }
void TForm1::CheckBox12Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox12, "K6"); }

void TForm1::Button26Click(QObject *Sender) { send(Sender, "A"); }
void TForm1::Button27Click(QObject *Sender) { send(Sender, "E"); }
void TForm1::Button28Click(QObject *Sender) { send(Sender, "F"); }
// These stems are a single letter, against two characters for the other toggles; the state is
// added by the same builder.
void TForm1::CheckBox4Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox4, "G"); }
void TForm1::CheckBox3Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox3, "B"); }
void TForm1::CheckBox7Click(QObject *Sender) { sendToggle(Sender, ui->CheckBox7, "N"); }

// Background is "C3" and border "C2": the unit's numbering, not the buttons' order.
void TForm1::Button47Click(QObject *Sender) { sendColour(Sender, "C1", ui->SpinEdit2); }
void TForm1::Button45Click(QObject *Sender) { sendColour(Sender, "C3", ui->SpinEdit3); }
void TForm1::Button46Click(QObject *Sender) { sendColour(Sender, "C2", ui->SpinEdit4); }
void TForm1::Button48Click(QObject *Sender) { sendColour(Sender, "C4", ui->SpinEdit5); }

void TForm1::Button43Click(QObject *Sender)
{
    // The two boxes are named twice, once for their texts and once for the answer. Both lists need
    // the same order, or a number would be written back into the wrong box. The zoom handlers
    // below follow the same pattern with Z1 and Z2.
    sendChecked(Sender, Commands::zoom("Z0", ui->Edit15->text(), ui->Edit16->text()), {ui->Edit15, ui->Edit16});
}

void TForm1::Button40Click(QObject *Sender)
{
    sendChecked(Sender, Commands::zoom("Z1", ui->Edit17->text(), ui->Edit18->text()), {ui->Edit17, ui->Edit18});
}

void TForm1::Button41Click(QObject *Sender)
{
    sendChecked(Sender, Commands::zoom("Z2", ui->Edit19->text(), ui->Edit20->text()), {ui->Edit19, ui->Edit20});
}

void TForm1::Button37Click(QObject *Sender)
{
    sendChecked(Sender, Commands::binaryPosition(ui->Edit11->text(), ui->Edit12->text()), {ui->Edit11, ui->Edit12});
}

void TForm1::Button61Click(QObject *Sender)
{
    // Sends the builder's result directly: unlike the binary and picture positions, this one
    // reports no refused field and leaves both boxes as typed.
    send(Sender, Commands::asciiPosition(ui->Edit24->text(), ui->Edit25->text()));
}

void TForm1::Button62Click(QObject *Sender)
{
    sendChecked(Sender, Commands::picturePosition(ui->Edit26->text(), ui->Edit27->text()), {ui->Edit26, ui->Edit27});
}

void TForm1::Button39Click(QObject *Sender)
{
    // One field, so a list of one box; sendChecked() still writes the number back or shows the
    // message.
    sendChecked(Sender, Commands::characterCode(ui->Edit13->text()), {ui->Edit13});
}

// Takes the character itself as text, where Button39Click takes a code as a number. There is no
// field check, so the command goes out on each click.
void TForm1::Button38Click(QObject *Sender) { send(Sender, Commands::asciiCharacter(ui->Edit14->text())); }
void TForm1::Button50Click(QObject *Sender) { sendTextLine(Sender, "U", ui->Edit21); }
void TForm1::Button57Click(QObject *Sender) { send(Sender, "O2"); }
void TForm1::Button58Click(QObject *Sender) { send(Sender, "O3"); }
void TForm1::Button59Click(QObject *Sender) { send(Sender, "O4"); }

void TForm1::Button34Click(QObject *Sender) { send(Sender, "$1"); }
void TForm1::Button35Click(QObject *Sender) { send(Sender, "$8"); }
void TForm1::Button36Click(QObject *Sender) { send(Sender, "$0"); }
void TForm1::Button25Click(QObject *Sender) { send(Sender, "H"); }
void TForm1::Button56Click(QObject *Sender) { send(Sender, "O5"); }
// The user's own text becomes the command, with no stem added here; commandLine() alone decides
// which bytes result.
void TForm1::Button60Click(QObject *Sender) { send(Sender, Commands::commandLine(ui->Edit23->text())); }

void TForm1::Label30Click(QObject *Sender)
{
    // The command goes first and the sound follows whatever came of it, as send() returns no
    // result to test.
    send(Sender, "I");
    // SoundFX1 is shared with other sounds, so the choice has to be made before Play() and undone
    // after it.
    SoundFX1->setSound(TSoundFX::TFXSound::SystemStart);
    SoundFX1->Play();
    // Later sounds, the end of an upload among them, are the default one again.
    SoundFX1->setSound(TSoundFX::TFXSound::SystemDefault);
}

// These three repeat commands that buttons send too: A as Button26, F as Button28 and E as
// Button27. Change each pair together.
void TForm1::About1Click(QObject *Sender) { send(Sender, "A"); }
void TForm1::RefreshCTRLreg1Click(QObject *Sender) { send(Sender, "F"); }
void TForm1::N0bitmsg2Click(QObject *Sender) { send(Sender, "E"); }

// Ties the controls to their handlers. The tables copy pointers out of ui, so the controls must
// have been created before this runs.
void TForm1::connectCatalogue()
{
    // The pair type is spelled out because a bare braced list gives the compiler nothing to
    // deduce, and a member function's address needs the common Handler type. A new button needs
    // both a handler above and an entry here.
    for (const auto &[button, handler] : std::initializer_list<std::pair<QPushButton *, Handler>>{
             {ui->Button1, &TForm1::Button1Click},   {ui->Button2, &TForm1::Button2Click},
             {ui->Button3, &TForm1::Button3Click},   {ui->Button4, &TForm1::Button4Click},
             {ui->Button5, &TForm1::Button5Click},   {ui->Button6, &TForm1::Button6Click},
             {ui->Button7, &TForm1::Button7Click},   {ui->Button44, &TForm1::Button44Click},
             {ui->Button49, &TForm1::Button49Click}, {ui->Button8, &TForm1::Button8Click},
             {ui->Button14, &TForm1::Button14Click}, {ui->Button15, &TForm1::Button15Click},
             {ui->Button16, &TForm1::Button16Click}, {ui->Button17, &TForm1::Button17Click},
             {ui->Button18, &TForm1::Button18Click}, {ui->Button22, &TForm1::Button22Click},
             {ui->Button23, &TForm1::Button23Click}, {ui->Button24, &TForm1::Button24Click},
             {ui->Button54, &TForm1::Button54Click}, {ui->Button55, &TForm1::Button55Click},
             {ui->Button73, &TForm1::Button73Click}, {ui->Button13, &TForm1::Button13Click},
             {ui->Button12, &TForm1::Button12Click}, {ui->Button9, &TForm1::Button9Click},
             {ui->Button10, &TForm1::Button10Click}, {ui->Button11, &TForm1::Button11Click},
             {ui->Button19, &TForm1::Button19Click}, {ui->Button30, &TForm1::Button30Click},
             {ui->Button29, &TForm1::Button29Click}, {ui->Button31, &TForm1::Button31Click},
             {ui->Button32, &TForm1::Button32Click}, {ui->Button33, &TForm1::Button33Click},
             {ui->Button52, &TForm1::Button52Click}, {ui->Button51, &TForm1::Button51Click},
             {ui->Button53, &TForm1::Button53Click}, {ui->Button26, &TForm1::Button26Click},
             {ui->Button27, &TForm1::Button27Click}, {ui->Button28, &TForm1::Button28Click},
             {ui->Button47, &TForm1::Button47Click}, {ui->Button45, &TForm1::Button45Click},
             {ui->Button46, &TForm1::Button46Click}, {ui->Button48, &TForm1::Button48Click},
             {ui->Button43, &TForm1::Button43Click}, {ui->Button40, &TForm1::Button40Click},
             {ui->Button41, &TForm1::Button41Click}, {ui->Button37, &TForm1::Button37Click},
             {ui->Button61, &TForm1::Button61Click}, {ui->Button62, &TForm1::Button62Click},
             {ui->Button39, &TForm1::Button39Click}, {ui->Button38, &TForm1::Button38Click},
             {ui->Button50, &TForm1::Button50Click}, {ui->Button57, &TForm1::Button57Click},
             {ui->Button58, &TForm1::Button58Click}, {ui->Button59, &TForm1::Button59Click},
             {ui->Button34, &TForm1::Button34Click}, {ui->Button35, &TForm1::Button35Click},
             {ui->Button36, &TForm1::Button36Click}, {ui->Button25, &TForm1::Button25Click},
             {ui->Button56, &TForm1::Button56Click}, {ui->Button60, &TForm1::Button60Click},
         })
        bind(button, &QPushButton::clicked, handler);

    // clicked, not toggled: the stored states set while the window is built must send nothing.
    for (const auto &[box, handler] : std::initializer_list<std::pair<QCheckBox *, Handler>>{
             {ui->CheckBox13, &TForm1::CheckBox13Click}, {ui->CheckBox5, &TForm1::CheckBox5Click},
             {ui->CheckBox6, &TForm1::CheckBox6Click},   {ui->CheckBox1, &TForm1::CheckBox1Click},
             {ui->CheckBox2, &TForm1::CheckBox2Click},   {ui->CheckBox15, &TForm1::CheckBox15Click},
             {ui->CheckBox8, &TForm1::CheckBox8Click},   {ui->CheckBox17, &TForm1::CheckBox17Click},
             {ui->CheckBox18, &TForm1::CheckBox18Click}, {ui->CheckBox9, &TForm1::CheckBox9Click},
             {ui->CheckBox10, &TForm1::CheckBox10Click}, {ui->CheckBox11, &TForm1::CheckBox11Click},
             {ui->CheckBox12, &TForm1::CheckBox12Click}, {ui->CheckBox4, &TForm1::CheckBox4Click},
             {ui->CheckBox3, &TForm1::CheckBox3Click},   {ui->CheckBox7, &TForm1::CheckBox7Click},
         })
        bind(box, &QCheckBox::clicked, handler);

    // The handlers read the chosen item from the group itself, so the signal serves just as the
    // moment to look.
    for (const auto &[group, handler] : std::initializer_list<std::pair<RadioGroup *, Handler>>{
             {ui->RadioGroup8, &TForm1::RadioGroup8Click},   {ui->RadioGroup9, &TForm1::RadioGroup9Click},
             {ui->RadioGroup10, &TForm1::RadioGroup10Click}, {ui->RadioGroup11, &TForm1::RadioGroup11Click},
             {ui->RadioGroup1, &TForm1::RadioGroup1Click},   {ui->RadioGroup3, &TForm1::RadioGroup3Click},
         })
        bind(group, &RadioGroup::clicked, handler);

    // A label is no button: ClickableLabel emits clicked when the left button is released inside
    // it, so dragging off the label before letting go sends nothing.
    bind(ui->Label30, &ClickableLabel::clicked, &TForm1::Label30Click);
}
