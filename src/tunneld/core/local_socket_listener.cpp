// The helper's Unix socket: anyone may connect, and who may stay is decided by the peer's
// credentials (ControlServer).
#include "tunneld/core/client_listener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace tirvo::tunneld {

namespace {

class LocalSocketListener final : public ClientListener
{
public:
    explicit LocalSocketListener(QObject *parent)
        : ClientListener(parent)
    {
        connect(&m_server, &QLocalServer::newConnection, this, &ClientListener::newConnection);
    }

    // Makes the socket's folder when needed (and only then sets its mode).
    bool listen(const QString &path, QString *error) override
    {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QFileInfo::exists(folder)) {
            if (!QDir().mkpath(folder)) {
                *error = QStringLiteral("cannot create %1").arg(folder);
                return false;
            }
            // Clients reach the socket. A folder that was there (a shared /tmp, say) keeps its own
            // mode.
            QFile::setPermissions(folder,
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                    | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                    | QFileDevice::ExeOther);
        }
        // A socket left by a helper that has gone is replaced.
        {
            QLocalSocket probe;
            probe.connectToServer(path);
            if (probe.waitForConnected(1000)) {
                probe.abort();
                *error = QStringLiteral("another helper is already listening on %1").arg(path);
                return false;
            }
        }
        QLocalServer::removeServer(path);
        m_server.setSocketOptions(QLocalServer::WorldAccessOption);
        if (!m_server.listen(path)) {
            *error = m_server.errorString();
            return false;
        }
        return true;
    }

    bool isListening() const override { return m_server.isListening(); }
    QLocalSocket *nextPendingConnection() override { return m_server.nextPendingConnection(); }

private:
    QLocalServer m_server{ this };
};

} // namespace

std::unique_ptr<ClientListener> makeClientListener(const ClientAccess &, QObject *parent)
{
    return std::make_unique<LocalSocketListener>(parent);
}

} // namespace tirvo::tunneld
