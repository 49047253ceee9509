// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// A file's name as the system has it, bytes, kept whole inside a QString: valid UTF-8 reads as
// its text, and each byte that is none stands for itself (as U+DC80 to U+DCFF), so a name that
// is no UTF-8 (written in another locale) opens the very file it named.
namespace FileName {
QByteArray encode(const QString &name);
QString decode(QByteArrayView bytes);
} // namespace FileName
