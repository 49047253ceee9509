// SPDX-License-Identifier: GPL-3.0-or-later
// Script upload: a file goes to the unit one byte per command, through the same sender as
// every other command, up to the first Ctrl-Z.

#include "Kavelwin.h"
#include "ui_Kavelwin.h"

#include "OpenDialog.h"

#include "LineSession.h"
#include "ScriptReader.h"
#include "SoundFX.h"
#include "Transmission.h"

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

    // The job names its record in the log by where the file is; its gauge follows each byte.
    Transmission job(*m_sender, {SendItem{SendItem::Kind::Script, {}, fileName}});
    job.setCommandBuffer(&CommandBuffer);
    job.setProgress([this](qint64 sent, qint64 size) {
        if (sent == 0)
            ui->Gauge1->setMaxValue(gaugeValue(size));
        else if (ui->CheckBox16->isChecked())
            ui->Gauge1->setProgress(gaugeValue(sent));
    });
    const Transmission::Outcome outcome = m_line->transmit(job);
    switch (outcome.end) {
    case Transmission::End::Complete:
        break;
    case Transmission::End::Unreadable:
    case Transmission::End::Failed:
        throw std::runtime_error(outcome.why.toStdString());
    case Transmission::End::PortMoved:
        uploadStopped(fileName, outcome.sent, outcome.size, outcome.moveReason());
        return;
    case Transmission::End::Stopped:
    case Transmission::End::LineGone:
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
