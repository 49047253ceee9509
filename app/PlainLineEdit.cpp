// SPDX-License-Identifier: GPL-3.0-or-later
#include "PlainLineEdit.h"

#include "PlainTextValidator.h"

// Filtering happens in a PlainTextValidator that the edit owns as its child.
PlainLineEdit::PlainLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
    setValidator(new PlainTextValidator(this));
}
