// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the program around the guard, for tests that need a second real process.
// Usage: justone_host KEY. Prints "first" or "second" once the guard has decided, "shown" when
// its window shows, "raised TOKEN STARTUPID" ("-" for none) and the window state after every
// request from a later start. Reads commands from stdin: "minimise", "maximise", "quit";
// end of input quits too, so a host never outlives its test.
#include "Justone.h"
#include "WindowRequests.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdio>

#include <unistd.h>

namespace {
void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray stateName(const QWidget &window)
{
    if (window.isMinimized())
        return "minimised";
    if (window.isMaximized())
        return "maximised";
    return "normal";
}

class ShowWatcher : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            say("shown");
        return QObject::eventFilter(watched, event);
    }
};
} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const QString key = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    QWidget window;
    window.resize(200, 100);
    ShowWatcher watcher;
    window.installEventFilter(&watcher);

    TJustOne *guard = nullptr;
    try {
        guard = new TJustOne(&window, key);
    } catch (const EndProgram &end) {
        say("second");
        return end.exitCode;
    }
    say(guard->isListening() ? "first" : "unguarded");
    QObject::connect(guard, &TJustOne::raiseRequested, [&window](const QByteArray &token, const QByteArray &startupId) {
        // As the program's window does it.
        raiseWindow(&window, token, startupId);
        say("raised " + (token.isEmpty() ? "-" : token) + ' ' + (startupId.isEmpty() ? "-" : startupId));
        say("state " + stateName(window));
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            QApplication::quit();
            return;
        }
        pending.append(buffer, count);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (command == "minimise") {
                window.showMinimized();
                say("state " + stateName(window));
            } else if (command == "maximise") {
                window.showMaximized();
                say("state " + stateName(window));
            } else if (command == "quit") {
                QApplication::quit();
            }
        }
    });

    window.show();
    return application.exec();
}

#include "justone_host.moc"
