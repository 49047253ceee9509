// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Com2Choice.h"
#include "Comm.h"

#include <QString>

// The short notice at the end of the window title: the device and its state. A line beyond
// this machine goes by its display form, with the notice part of its problem ("key refused").
QString lineNotice(TComm::LineState state, const QString &device, const QString &problem = {});
// The full story for the port panel's hint: the device, the state with its reason, and the
// remedy where there is one. settings reads like "9600 baud, 8N1". A line at a site goes by
// its full address, and the hint says when it is tried again.
QString lineHint(TComm::LineState state, const QString &device, const QString &problem, const QString &settings,
                 Com2Source source);
// The line settings of a port, as lineHint shows them.
QString lineSettings(const TComm &comm);
