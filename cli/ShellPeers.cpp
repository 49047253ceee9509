// SPDX-License-Identifier: GPL-3.0-or-later
#include "ShellPeers.h"

#include "Justone.h"
#include "JustoneListener.h"
#include "ShellQueue.h"
#include "ShellRequest.h"

#include <QPointer>

// Every lineReceived of the guard is offered to own first, if there is one, and what own does not
// take goes to the queue, whose take() gives back the function that stops that request. The queue
// is the context of the connections, so they end with it.
void serveShells(TJustOne &guard, ShellQueue &line, std::function<bool(const QByteArray &, JustonePeer *)> own)
{
    QObject::connect(&guard, &TJustOne::lineReceived, &line, [&line, own](const QByteArray &request, JustonePeer *peer) {
        if (own && own(request, peer))
            return;
        // The peer can be deleted while the queue still holds its request. The pointer then reads
        // null: say and hangUp do nothing, and gone answers true.
        const QPointer<JustonePeer> shell(peer);
        ShellQueue::Shell reach;
        reach.say = [shell](QByteArrayView text) {
            if (shell)
                shell->say(text);
        };
        reach.hangUp = [shell] {
            if (shell)
                shell->hangUp();
        };
        reach.gone = [shell] { return !shell || shell->isGone(); };
        const std::function<void()> stop = line.take(request, std::move(reach));
        if (!shell)
            return;
        // A shell that went (killed, Ctrl-C) or asks to stop has nobody waiting for the rest.
        QObject::connect(peer, &JustonePeer::gone, &line, stop);
        QObject::connect(peer, &JustonePeer::lineRead, &line, [stop](const QByteArray &said) {
            if (said == ShellRequest::kStopLine)
                stop();
        });
    });
}
