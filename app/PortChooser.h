// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "SerialPorts.h"

#include <QDialog>
#include <QList>

#include <functional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QTreeWidget;

// Lists the machine's serial ports (device, what it is, maker, serial number) with a field
// for any other path, such as a pseudo-terminal, or a line beyond this machine in any of the
// address's forms, refused with why while it is malformed. A port with a name by id is
// offered under that name, since the kernel's ttyUSB numbers change between plugs.
class PortChooser : public QDialog
{
    Q_OBJECT

public:
    PortChooser(const QString &current, const QList<SerialPortEntry> &ports, QWidget *parent = nullptr);

    QString chosenDevice() const;
    void accept() override;

private:
    void portSelected();
    void pathEdited();

    QTreeWidget *m_list;
    QLineEdit *m_path;
    QLabel *m_problem;
    QDialogButtonBox *m_buttons;
};

// Runs action on a left click of a widget that has no click of its own (a panel), leaving
// its look and place alone.
void onLeftClick(QWidget *widget, std::function<void()> action);
