// SPDX-License-Identifier: GPL-3.0-or-later
#include "LenientSpinBox.h"

#include "Commands.h"
#include "PlainTextValidator.h"

// Lets any typed text stand, after a pass through the plain-text validator, and turns it into a
// number within the bounds when read.
LenientSpinBox::LenientSpinBox(QWidget *parent)
    : QSpinBox(parent)
{
}

QValidator::State LenientSpinBox::validate(QString &input, int &pos) const
{
    PlainTextValidator().validate(input, pos);
    return QValidator::Acceptable;
}

int LenientSpinBox::valueFromText(const QString &text) const
{
    return Commands::spinValue(text, minimum(), maximum());
}
