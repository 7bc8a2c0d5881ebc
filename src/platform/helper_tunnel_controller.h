#pragma once

#include "core/services/tunnel_controller.h"
#include "platform/helper_message.h"
#include "platform/local_peer.h"

#include <nlohmann/json.hpp>

#include <QHash>
#include <QLocalSocket>
#include <QPromise>

#include <memory>

namespace tirvo {

class Clock;

// The tunnel controller on Linux: a client of the privileged helper tirvo-tunneld over its
// Unix socket. Reconnects when the helper restarts and tells it the interface again. Talks
// only to a helper that runs as root: any other process behind the socket (one that took the
// path while the helper was away) is turned away before a word is sent to it.
class HelperTunnelController final : public TunnelController
{
    Q_OBJECT

public:
    static constexpr auto kDefaultSocket = "/run/tirvo-vpn/tunneld.sock";

    explicit HelperTunnelController(QString socketPath, Clock *clock, QObject *parent = nullptr);
    ~HelperTunnelController() override;

    QCoro::Task<> initialize(QString interfaceName, QString displayName) override;
    QCoro::Task<bool> start(QString serverAddress, QString config, QString providerBundleIdentifier) override;
    QCoro::Task<> stop(bool keepBlocking) override;
    QCoro::Task<> reach() override;

    // The account the helper must run as: the system's, unless a test serves the socket itself.
    // Counts from the next connection on.
    void setHelperAccount(PeerAccount account) { m_helperAccount = std::move(account); }

private:
    using Json = nlohmann::json;

    QCoro::Task<> ensureConnected();
    QCoro::Task<HelperMessage> request(Json message);
    void onReadyRead();
    void onDisconnected();
    void failPending(const QString &message);
    QCoro::Task<> reconnectLoop();
    // Tells a helper found again the interface, which it answers with the present stage.
    QCoro::Task<> greetAgain();

    QString m_socketPath;
    Clock *m_clock;
    PeerAccount m_helperAccount = PeerAccount::system();
    QLocalSocket m_socket;
    bool m_trusted = false; // the connection's peer runs as m_helperAccount; nothing is read before
    qint64 m_nextId = 1;
    QHash<qint64, std::shared_ptr<QPromise<HelperMessage>>> m_pending;
    QString m_interface;
    QString m_displayName;
    std::optional<QString> m_refused;
    std::optional<TunnelStage> m_lastStage; // the last stage passed on from this connection
    bool m_reconnecting = false;
    bool m_closing = false;
};

} // namespace tirvo
