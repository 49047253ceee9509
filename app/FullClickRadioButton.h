// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QRadioButton>
#include <QString>

// One item of a radio group; like the check box, all of it takes the click.
class FullClickRadioButton : public QRadioButton
{
    Q_OBJECT
public:
    FullClickRadioButton(const QString &text, QWidget *parent) : QRadioButton(text, parent) {}

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};
