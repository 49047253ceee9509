// SPDX-License-Identifier: GPL-3.0-or-later
// Script upload: a file goes to the unit one byte per command, through the same sender as
// every other command, up to the first Ctrl-Z.

#include "Kavelwin.h"
#include "ui_Kavelwin.h"

#include "OpenDialog.h"

#include "LineSession.h"
#include "ScriptReader.h"
#include "ScriptStream.h"
#include "SoundFX.h"
#include "TrafficLog.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

int gaugeValue(qint64 value)
{
    return int(std::min<qint64>(value, INT_MAX));
}

} // namespace

void TForm1::connectUpload()
{
    bind(ui->Button21, &QPushButton::clicked, &TForm1::Button21Click);
    bind(ui->Button63, &QPushButton::clicked, &TForm1::Button63Click);
    bind(ui->Button66, &QPushButton::clicked, &TForm1::Button66Click);
    bind(ui->Button67, &QPushButton::clicked, &TForm1::Button67Click);
    bind(ui->Button68, &QPushButton::clicked, &TForm1::Button68Click);
    bind(ui->Button69, &QPushButton::clicked, &TForm1::Button69Click);
    bind(ui->Button70, &QPushButton::clicked, &TForm1::Button70Click);
    bind(ui->Button71, &QPushButton::clicked, &TForm1::Button71Click);
}

void TForm1::uploadScript(const QString &fixedName)
{
    ui->Gauge1->setProgress(0);

    QString fileName;
    if (fixedName.isEmpty()) {
        if (!OpenDialog1->Execute())
            return;
        fileName = OpenDialog1->FileName();
    } else {
        fileName = Script::findFixed(fixedName);
        if (fileName.isEmpty()) {
            showMessage(QStringLiteral("File %1 not found !").arg(fixedName));
            return;
        }
    }

    Script::Reader script;
    if (script.open(fileName) != Script::Error::None)
        throw std::runtime_error(script.message().toStdString());
    ui->Gauge1->setMaxValue(gaugeValue(script.size()));

    // The log keeps the upload as one record, not one per byte, named by where the file is.
    const quint64 upload = m_trafficLog->beginUpload(QFileInfo(fileName).absoluteFilePath());
    qint64 gone = 0;
    // A send that throws still ends the record, with what went out before.
    auto unlogged = qScopeGuard([&] {
        m_trafficLog->endUpload(upload, {ScriptStream::Result::End::Failed, gone}, QStringLiteral("the send failed"));
    });
    ScriptStream::Hooks hooks;
    // A port chosen meanwhile stops the upload rather than send its rest to another device.
    const quint64 moves = m_line->deviceMoves();
    hooks.stopRequested = [this, moves] { return m_line->deviceMoves() != moves; };
    hooks.progress = [this, &gone](qint64 sent) {
        gone = sent;
        if (ui->CheckBox16->isChecked())
            ui->Gauge1->setProgress(gaugeValue(sent));
    };
    const auto send = [this, upload](char byte) {
        m_trafficLog->uploading(upload, byte);
        CommandBuffer = QByteArrayView(&byte, 1);
        return Poslji1(this);
    };
    // A shell's script waits for this one's end rather than cut into it.
    m_line->beginScript();
    const auto ended = qScopeGuard([this] { m_line->endScript(); });
    const ScriptStream::Result result = ScriptStream::run(script, send, hooks);
    unlogged.dismiss();
    m_trafficLog->endUpload(upload, result, script.message());
    switch (result.end) {
    case ScriptStream::Result::End::Complete:
    case ScriptStream::Result::End::ControlZ:
        break;
    case ScriptStream::Result::End::Failed:
        throw std::runtime_error(script.message().toStdString());
    case ScriptStream::Result::End::Stopped:
        uploadStopped(fileName, result.sent, script.size());
        return;
    case ScriptStream::Result::End::LineGone:
        // The gauge stays at what really went out, and no end sound plays.
        return;
    }

    // A timer still running from an earlier upload keeps its own four seconds.
    if (!Timer1->isActive())
        Timer1->start();
    SoundFX1->Play();
}

void TForm1::Button21Click(QObject *)
{
    uploadScript({});
}

void TForm1::Button63Click(QObject *)
{
    uploadScript({});
}

void TForm1::Button66Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL1.IMG"));
}

void TForm1::Button67Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL2.IMG"));
}

void TForm1::Button68Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL3.IMG"));
}

void TForm1::Button69Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL4.IMG"));
}

void TForm1::Button70Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL5.IMG"));
}

void TForm1::Button71Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL6.IMG"));
}

void TForm1::Timer1Timer(QObject *)
{
    ui->Gauge1->setProgress(0);
    Timer1->stop();
}
