#include "app/single_instance.h"

#include "platform/local_peer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace tirvo {

namespace {

constexpr int kWaitMs = 2000;
constexpr qsizetype kMaxMessage = 64;

} // namespace

QString SingleInstance::socketName(const QString &folder)
{
#ifdef Q_OS_WIN
    const QByteArray path = QDir::cleanPath(QDir(folder).absolutePath()).toLower().toUtf8();
    return QStringLiteral("tirvo-vpn-")
            + QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(32));
#else
    return QDir(folder).filePath(QStringLiteral("tirvo-vpn.sock"));
#endif
}

SingleInstance::SingleInstance(QString folder, QObject *parent) : QObject(parent)
{
#ifdef Q_OS_WIN
    if (folder.isEmpty() && !qEnvironmentVariableIsEmpty("LOCALAPPDATA"))
        folder = QDir(qEnvironmentVariable("LOCALAPPDATA")).filePath(QStringLiteral("TIRVO VPN"));
    if (!folder.isEmpty())
        QDir().mkpath(folder);
#else
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const QDir dir(folder);
    m_socketPath = socketName(folder);
    m_lock = std::make_unique<QLockFile>(dir.filePath(QStringLiteral("tirvo-vpn.lock")));
    // A lock left by a process that is gone counts as free (QLockFile checks its owner).
    m_lock->setStaleLockTime(0);

    bool locked = m_lock->tryLock(0);
    // A lock naming this very process was left by a client that died, whose process id came
    // round again (a fresh boot, container or Wine server numbers processes alike): nobody
    // else holds it. (The folder is this machine's own, whatever host the lock names.)
    qint64 holder = 0;
    QString host;
    QString application;
    if (!locked && m_lock->getLockInfo(&holder, &host, &application) && holder == QCoreApplication::applicationPid()
        && m_lock->removeStaleLockFile())
        locked = m_lock->tryLock(0);
    if (locked) {
        m_primary = true;
        // The lock is ours, so any socket file here is a leftover of a process that died.
        QLocalServer::removeServer(m_socketPath);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
        if (!m_server.listen(m_socketPath))
            qWarning("single instance: cannot listen on %s: %s", qPrintable(m_socketPath),
                     qPrintable(m_server.errorString()));
        return;
    }

    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    // Only the user's own client is told: a pipe of that name that another account made first
    // gets nothing (on Linux the socket's folder is the user's alone).
    if (socket.waitForConnected(kWaitMs) && localPeerIs(socket, PeerAccount::current())) {
        socket.write(kActivate);
        // A pipe may take the bytes at once, with nothing left to wait for.
        m_delivered = socket.bytesToWrite() == 0 || socket.waitForBytesWritten(kWaitMs);
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(kWaitMs);
    }
}

SingleInstance::~SingleInstance()
{
    if (m_primary) {
        m_server.close();
        m_lock->unlock();
    }
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only the one message is known; anything longer is no client of ours.
            if (socket->bytesAvailable() > kMaxMessage) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            if (socket->readLine() == QByteArray(kActivate))
                emit activationRequested();
            socket->disconnectFromServer();
        });
    }
}

} // namespace tirvo
