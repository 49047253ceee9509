// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLineEdit>

// A one-line edit box; typed, pasted or dropped text arrives without control characters.
class PlainLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit PlainLineEdit(QWidget *parent = nullptr);
};
