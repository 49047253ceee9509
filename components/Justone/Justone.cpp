// SPDX-License-Identifier: GPL-3.0-or-later
#include "Justone.h"

#include "JustoneChannel.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMetaMethod>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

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

// The runtime directory as the XDG rules have it: a relative XDG_RUNTIME_DIR is invalid and
// ignored, as if it were not set, which leaves Qt's own replacement directory.
QString runtimeDirectory()
{
    const QByteArray variable = qgetenv("XDG_RUNTIME_DIR");
    if (variable.isEmpty() || variable.startsWith('/'))
        return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    qunsetenv("XDG_RUNTIME_DIR");
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    qputenv("XDG_RUNTIME_DIR", variable);
    return directory;
}

QString lockFailure(const QLockFile &lock, const QString &directory)
{
    switch (lock.error()) {
    case QLockFile::LockFailedError:
        return QStringLiteral("another start holds %1 and did not let go within %2 s")
            .arg(lock.fileName())
            .arg(std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count());
    case QLockFile::PermissionError:
    case QLockFile::UnknownError:
    case QLockFile::NoError:
        break;
    }
    const QByteArray name = QFile::encodeName(directory);
    const int reason = ::access(name.constData(), W_OK | X_OK) == 0 ? 0 : errno;
    return QStringLiteral("cannot make the lock file %1 (%2)")
        .arg(lock.fileName(), reason ? QString::fromLocal8Bit(std::strerror(reason))
                                     : QStringLiteral("the folder takes no new file"));
}
} // namespace

TJustOne::TJustOne(QObject *owner, const QString &key, Role role)
    : QObject(owner)
{
    const QString path = socketPath(key);
    if (path.isEmpty()) {
        runUnguarded(QStringLiteral("there is no usable runtime directory"));
        return;
    }
    if (!JustoneChannel::fitsSocketAddress(path)) {
        runUnguarded(QStringLiteral("the socket path %1 is longer than a local socket takes (%2 bytes at most)")
                         .arg(path)
                         .arg(JustoneChannel::kMaxSocketPath));
        return;
    }
    for (bool told = false;;) {
        // Connect-or-claim under the lock, so that of two starts at once exactly one listens.
        QLockFile lock(path + QStringLiteral(".lock"));
        const bool locked = lock.tryLock(kLockWait);
        if (role == Role::Shell) {
            if (JustoneChannel::hasListener(path)) {
                m_anotherInstance = true;
                return;
            }
        } else {
            using JustoneChannel::SendResult;
            switch (JustoneChannel::sendRequest(path, requestFromEnvironment())) {
            case SendResult::Delivered:
            case SendResult::Busy:
                throw EndProgram{0};
            case SendResult::Refused:
                // A shell has the port for a moment; the window opens once it is done.
                if (!told)
                    qWarning("%ls: waiting for a command-line send to finish",
                             qUtf16Printable(QCoreApplication::applicationName()));
                told = true;
                lock.unlock();
                ::usleep(200'000);
                continue;
            case SendResult::NoListener:
            case SendResult::Failed:
                break;
            }
        }
        // Without the lock another start may be claiming right now; never take its place.
        if (!locked) {
            runUnguarded(lockFailure(lock, QFileInfo(path).absolutePath()));
            return;
        }
        claim(path, role);
        return;
    }
}

TJustOne::~TJustOne() = default;

QString TJustOne::socketPath(const QString &key)
{
    const QString directory = runtimeDirectory();
    if (directory.isEmpty())
        return {};
    return directory + QLatin1Char('/') + fileNameFor(key.isEmpty() ? kDefaultKey : key)
        + QStringLiteral(".socket");
}

void TJustOne::claim(const QString &path, Role role)
{
    // Whatever is at the path took no connection: a socket left by a crash, or junk. The lock
    // makes this safe. A directory stays, and listening there fails.
    ::unlink(QFile::encodeName(path).constData());
    auto *listener = new TJustOneListener(this);
    if (!listener->listen(path)) {
        runUnguarded(QStringLiteral("cannot listen on %1 (%2)").arg(path, listener->errorString()));
        delete listener;
        return;
    }
    m_listener = listener;
    m_listener->setRefuseRaise(role == Role::Shell);
    connect(m_listener, &TJustOneListener::raiseRequested, this, [this](const RaiseRequest &request) {
        emit raiseRequested(request.activationToken, request.startupId);
    });
    connect(m_listener, &TJustOneListener::sendRequested, this, [this](const SendRequest &request, TJustOnePeer *peer) {
        // An owner that sends nothing must still answer, or the shell would wait for ever.
        if (isSignalConnected(QMetaMethod::fromSignal(&TJustOne::sendRequested)))
            emit sendRequested(request, peer);
        else
            peer->reply(JustoneChannel::encodeReply(false, QStringLiteral("this instance takes no send requests")));
    });
}

void TJustOne::runUnguarded(const QString &reason)
{
    m_unguardedReason = reason;
    QString program = QCoreApplication::applicationName();
    if (program.isEmpty())
        program = QStringLiteral("kavelwin");
    qWarning("%ls: running without the single-instance guard: %ls", qUtf16Printable(program),
             qUtf16Printable(reason));
}
