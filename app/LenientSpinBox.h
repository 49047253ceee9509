// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSpinBox>
#include <QValidator>

// A number box with arrows that keeps whatever the user typed until it is read: a number past
// either end, or no number at all, is the reader's to judge. Leaving the box shows the value it
// stands for (held within the bounds; no number reads as the minimum).
class LenientSpinBox : public QSpinBox
{
    Q_OBJECT
public:
    explicit LenientSpinBox(QWidget *parent = nullptr);

protected:
    QValidator::State validate(QString &input, int &pos) const override;
    int valueFromText(const QString &text) const override;
};
