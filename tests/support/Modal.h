// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

// Acts on the next modal window (a message box, the file dialog) as soon as it is shown,
// the way a user would answer it.
inline void whenModalShows(std::function<void(QWidget *)> act)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal->property("kavelAnswered").toBool())
            return;
        poll->stop();
        poll->deleteLater();
        modal->setProperty("kavelAnswered", true);
        act(modal);
    });
    poll->start();
}

struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Presses OK on the next `count` message boxes, one after the other, and records what they said.
inline void acceptMessageBoxes(QList<SeenBox> *seen, int count = 1)
{
    whenModalShows([seen, count](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            seen->append({box->windowTitle(), box->text(), box->icon()});
            box->accept();
        }
        if (count > 1)
            acceptMessageBoxes(seen, count - 1);
    });
}
