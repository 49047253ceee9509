// SPDX-License-Identifier: GPL-3.0-or-later
#include "Justone.h"

#include "JustoneConnection.h"
#include "JustoneListener.h"
#include "Report.h"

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

#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kDefaultKey = Report::programName();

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

// Qt's stand-in folder, without the warning Qt prints when it makes one: that a program
// without a session's folder uses it is no news to whoever started it.
QString standInRuntimeDirectory()
{
    const QByteArray variable = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    qInstallMessageHandler(previous);
    if (!variable.isNull())
        qputenv("XDG_RUNTIME_DIR", variable);
    return directory;
}

// The desktop session's folder of this user, as logind makes it; empty when there is none we
// may trust.
QString sessionRuntimeDirectory()
{
    const QString root = qEnvironmentVariable("KAVEL_RUNTIME_ROOT", QStringLiteral("/run/user"));
    const QString directory = root + QLatin1Char('/') + QString::number(::geteuid());
    struct stat status{};
    if (::lstat(QFile::encodeName(directory).constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || status.st_uid != ::geteuid() || (status.st_mode & 07777) != S_IRWXU)
        return {};
    return directory;
}
} // namespace

QString TJustOne::runtimeDirectory()
{
    if (qgetenv("XDG_RUNTIME_DIR").startsWith('/'))
        return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QString session = sessionRuntimeDirectory();
    return session.isEmpty() ? standInRuntimeDirectory() : session;
}

void TJustOne::settleRuntimeDirectory()
{
    if (qgetenv("XDG_RUNTIME_DIR").startsWith('/'))
        return;
    const QString directory = runtimeDirectory();
    if (!directory.isEmpty())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(directory));
}

namespace {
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
        .arg(lock.fileName(), reason ? Report::systemError(reason)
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
            using JustoneChannel::RaiseResult;
            switch (JustoneChannel::sendRequest(path, requestFromEnvironment())) {
            case RaiseResult::Raised:
                throw EndProgram{0};
            case RaiseResult::Unanswered:
                Report::say(QStringLiteral("the running window at %1 did not answer within %2 s")
                                .arg(path)
                                .arg(std::chrono::duration_cast<std::chrono::seconds>(JustoneChannel::kAnswerTimeout).count()));
                throw EndProgram{1};
            case RaiseResult::NoWindow:
                // A shell has the port for a moment; the window opens once it is done.
                if (!told)
                    Report::say(QStringLiteral("waiting for a command-line send to finish"));
                told = true;
                lock.unlock();
                ::usleep(200'000);
                continue;
            case RaiseResult::NoListener:
            case RaiseResult::Failed:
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
    auto *listener = new JustoneListener(this);
    if (!listener->listen(path)) {
        runUnguarded(QStringLiteral("cannot listen on %1 (%2)").arg(path, listener->errorString()));
        delete listener;
        return;
    }
    m_listener = listener;
    m_listener->setRefuseRaise(role == Role::Shell);
    connect(m_listener, &JustoneListener::raiseRequested, this, [this](const RaiseRequest &request) {
        emit raiseRequested(request.activationToken, request.startupId);
    });
    connect(m_listener, &JustoneListener::lineReceived, this, [this](const QByteArray &line, JustonePeer *peer) {
        // Hung up at once rather than left waiting for its deadline.
        if (isSignalConnected(QMetaMethod::fromSignal(&TJustOne::lineReceived)))
            emit lineReceived(line, peer);
        else
            peer->hangUp();
    });
}

void TJustOne::runUnguarded(const QString &reason)
{
    m_unguardedReason = reason;
    Report::say(QStringLiteral("running without the single-instance guard: ") + reason);
}
