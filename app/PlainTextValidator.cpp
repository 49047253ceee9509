// SPDX-License-Identifier: GPL-3.0-or-later
#include "PlainTextValidator.h"

// Compacts the text in place instead of refusing it, so the answer is Acceptable for every input.
QValidator::State PlainTextValidator::validate(QString &input, int &pos) const
{
    const int before = pos;
    qsizetype kept = 0;
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (isControl(input.at(i))) {
            // Compared with the cursor's original place, as pos itself moves: "a\rb" with pos 3
            // becomes "ab" with pos 2.
            if (i < before)
                --pos;
            continue;
        }
        input[kept++] = input.at(i);
    }
    input.truncate(kept);
    return Acceptable;
}

bool PlainTextValidator::isControl(QChar c)
{
    return c.category() == QChar::Other_Control;
}
