// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCheckBox>

// A check box that takes a click anywhere on it, not only on its box and caption.
class FullClickCheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit FullClickCheckBox(QWidget *parent = nullptr) : QCheckBox(parent) {}

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};
