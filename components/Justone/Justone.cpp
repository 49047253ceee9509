#include "Justone.h"

#include "JustoneChannel.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>
#include <QWidget>

#include <algorithm>
#include <chrono>

#include <unistd.h>

namespace {
const QString kDefaultKey = QStringLiteral("kavelwin");

// Holders keep the lock only for one connect and one short write, a second or two at worst.
constexpr std::chrono::milliseconds kLockWait{5000};

constexpr const char *kActivationVariable = "XDG_ACTIVATION_TOKEN";
constexpr const char *kStartupVariable = "DESKTOP_STARTUP_ID";

// The platform plugin may take these variables out of the environment when the application
// object starts, which is before any guard runs; so they are also read before main.
struct StartupTokens
{
    QByteArray activationToken = qgetenv(kActivationVariable);
    QByteArray startupId = qgetenv(kStartupVariable);
};
const StartupTokens startupTokens;

RaiseRequest requestFromEnvironment()
{
    RaiseRequest request{qgetenv(kActivationVariable), qgetenv(kStartupVariable)};
    if (request.activationToken.isEmpty())
        request.activationToken = startupTokens.activationToken;
    if (request.startupId.isEmpty())
        request.startupId = startupTokens.startupId;
    return request;
}

// A key becomes part of a file name; one that would not make a plain, short name is hashed,
// and the '~' keeps hashed names apart from plain ones.
bool isPlainName(const QString &key)
{
    constexpr qsizetype kMaxPlainName = 64;
    if (key.isEmpty() || key.size() > kMaxPlainName || key.front() == u'.')
        return false;
    return std::all_of(key.begin(), key.end(), [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_'
            || c == u'-' || c == u'.';
    });
}

QString fileNameFor(const QString &key)
{
    if (isPlainName(key))
        return key;
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
    return QLatin1Char('~') + QString::fromLatin1(digest.toHex().left(32));
}

// Sets an environment variable for the span of one call and puts the old value back, so a
// token meant for one activation does not linger for the next or leak into child processes.
class ScopedVariable
{
public:
    ScopedVariable(const char *name, const QByteArray &value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (!value.isEmpty())
            qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_old;
};
} // namespace

TJustOne::TJustOne(QObject *owner, const QString &key)
    : QObject(owner)
{
    const QString path = socketPath(key);
    if (path.isEmpty()) {
        qWarning("TJustOne: no usable runtime directory, running without the single-instance guard");
        return;
    }

    // Connect-or-claim under the lock, so that of two starts at once exactly one listens.
    QLockFile lock(path + QStringLiteral(".lock"));
    const bool locked = lock.tryLock(kLockWait);

    using JustoneChannel::SendResult;
    switch (JustoneChannel::sendRequest(path, requestFromEnvironment())) {
    case SendResult::Delivered:
    case SendResult::Busy:
        throw EndProgram{0};
    case SendResult::NoListener:
    case SendResult::Failed:
        break;
    }

    // Without the lock another start may be claiming right now; never take its place.
    if (!locked) {
        qWarning("TJustOne: %ls is locked, running without the single-instance guard",
                 qUtf16Printable(lock.fileName()));
        return;
    }
    claim(path);
}

TJustOne::~TJustOne() = default;

QString TJustOne::socketPath(const QString &key)
{
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty())
        return {};
    return directory + QLatin1Char('/') + fileNameFor(key.isEmpty() ? kDefaultKey : key)
        + QStringLiteral(".socket");
}

void TJustOne::claim(const QString &path)
{
    // Whatever is at the path took no connection: a socket left by a crash, or junk. The lock
    // makes this safe. A directory stays, and listening there fails.
    ::unlink(QFile::encodeName(path).constData());
    auto *listener = new TJustOneListener(this);
    if (!listener->listen(path)) {
        qWarning("TJustOne: cannot listen on %ls (%ls), running without the single-instance guard",
                 qUtf16Printable(path), qUtf16Printable(listener->errorString()));
        delete listener;
        return;
    }
    m_listener = listener;
    connect(m_listener, &TJustOneListener::raiseRequested, this, &TJustOne::bringOwnerForward);
}

void TJustOne::bringOwnerForward(const RaiseRequest &request)
{
    if (auto *widget = qobject_cast<QWidget *>(parent())) {
        QWidget *window = widget->window();
        if (window->isMinimized()) {
            // Restored as it was before it was minimised: a maximised window comes back maximised.
            const Qt::WindowStates state = window->windowState() & ~Qt::WindowMinimized;
            if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
                window->setWindowState(state);
                window->show();
            } else {
                window->showNormal();
            }
        } else {
            window->raise();
        }
        // The desktop grants the focus against the new start's token, which Wayland reads
        // from the environment when the window asks to be activated.
        const ScopedVariable activation(kActivationVariable, request.activationToken);
        const ScopedVariable startup(kStartupVariable, request.startupId);
        window->activateWindow();
    }
    emit raiseRequested(request.activationToken, request.startupId);
}
