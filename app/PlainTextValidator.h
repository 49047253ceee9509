// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QValidator>

// Takes control characters (CR, LF, NUL, ESC, tabs, ...) out of a text as it enters a field.
// Whatever an edit holds goes to the unit inside a command, where a CR pasted along with the
// text would end the command early and start another.
class PlainTextValidator : public QValidator
{
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;

    static bool isControl(QChar c);
};
