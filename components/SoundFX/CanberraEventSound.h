// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <memory>

struct ca_context;

// The desktop's event sounds by their old names, played from the freedesktop sound theme.
class CanberraEventSound
{
public:
    CanberraEventSound();
    // Cuts off any of its sounds still playing and waits for the backend to let go of them; only
    // happens as the program ends.
    ~CanberraEventSound();
    CanberraEventSound(const CanberraEventSound &) = delete;
    CanberraEventSound &operator=(const CanberraEventSound &) = delete;

    // Starts the event's sound and returns while it plays; it goes on after this returns and
    // alongside any sound started later. A name or sound the theme lacks plays the bell.
    void play(const QString &eventName);

    // The theme's sound for an event name; the bell for any name that is not an event.
    static const char *themeSoundFor(const QString &eventName);

private:
    struct Plays;

    ca_context *context();
    int start(ca_context *sounds, const char *sound, const QByteArray &description);

    ca_context *m_context = nullptr;
    std::unique_ptr<Plays> m_plays;
    bool m_unavailable = false;
};
