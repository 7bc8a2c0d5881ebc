#pragma once

#include "tunneld/linux/engine_state.h"
#include "tunneld/linux/tunnel_record.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <functional>
#include <memory>

namespace tirvo::tunneld {

// The link and the WireGuard engine behind it: the kernel's WireGuard when it has it, else
// wireguard-go in the foreground as this helper's own child, so that its death is seen at
// once. Only a link this helper made is ever deleted.
class TunnelEngine : public QObject
{
    Q_OBJECT

public:
    struct Tools
    {
        QString wg = QStringLiteral("wg");
        QString wireguardGo = QStringLiteral("wireguard-go");
        QProcessEnvironment environment;
    };

    TunnelEngine(QString interfaceName, Tools tools, QObject *parent = nullptr);
    // A running wireguard-go is left to serve the tunnel until a next helper takes it over.
    ~TunnelEngine() override;

    bool linkExists() const;

    // Makes the link; says in `record` which engine serves it. `saveRecord` writes it down,
    // called as soon as wireguard-go's pid is known, before it can make anything; an engine
    // that cannot be recorded is ended at once.
    QCoro::Task<bool> start(TunnelRecord *record, std::function<bool()> saveRecord, QString *whyNot);
    // WireGuard's own settings (keys, peers, endpoints, allowed addresses), from a file only
    // root can read in `workDir`, removed at once.
    QCoro::Task<bool> configure(QString wgConfig, QString workDir, QString *whyNot);
    // Every peer anew from the engine's own settings (`wg showconf`, then `setconf`), which
    // drops their sessions: the keepalive that a new peer sends at once starts a handshake.
    // The settings pass through a pipe, never a file.
    QCoro::Task<bool> renewSession();
    // Ends the engine that `record` names (this helper's child or an earlier helper's) and
    // deletes the link.
    QCoro::Task<> stop(TunnelRecord record);

    // Whether the engine `record` names still runs (always true for the kernel's).
    static bool isAlive(const TunnelRecord &record);
    // Whether `pid` is still root's wireguard-go serving `interfaceName`, started at
    // `startTime` (processStart's; 0 when not recorded).
    static bool isEngineProcess(qint64 pid, const QString &interfaceName, qint64 startTime);
    static qint64 processStart(qint64 pid);

    // The peers as the engine sees them; nothing when it cannot be asked. Never blocks the
    // event loop on wireguard-go, which may be stopped or stuck: it gets kAnswerWithin.
    QCoro::Task<std::optional<QList<PeerState>>> readPeers(bool userspace) const;
    static constexpr std::chrono::milliseconds kAnswerWithin{250};

signals:
    // wireguard-go ended on its own.
    void exited();

private:
    bool addKernelLink();
    bool deleteLink();
    QCoro::Task<bool> startUserspace(TunnelRecord *record, std::function<bool()> saveRecord, QString *whyNot);

    QString m_interface;
    Tools m_tools;
    std::unique_ptr<QProcess> m_child;
    bool m_stopping = false;
};

} // namespace tirvo::tunneld
