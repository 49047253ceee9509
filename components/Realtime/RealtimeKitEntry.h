// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "RealtimeKit.h"

// What the bus's client module exports: RealtimeKit::makeCallingThreadRealtime's work.
extern "C" void kavelwinAskRealtimeKit(int priority, RealtimeKit::Grant *grant);
