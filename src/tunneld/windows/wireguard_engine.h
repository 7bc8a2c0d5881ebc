#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tirvo::tunneld::win {

// wireguard-nt (wireguard.dll), loaded from the service's own folder, and the one adapter the
// service keeps through it. The engine's log goes to stderr, one line a message, prefixed
// "tirvo-tunnel-service: engine: ".
class WireGuardEngine
{
public:
    struct Options
    {
        QString folder; // the service's own: the engine is "wireguard.dll" there
        bool requireSignature = false; // release builds: an engine without a valid signature is refused
    };

    // The engine from `options.folder` and nowhere else (its own dependencies from that folder
    // and System32 only), its signature checked first when asked, every export resolved;
    // nullptr with the reason otherwise.
    static std::unique_ptr<WireGuardEngine> load(const Options &options, QString *whyNot);
    // Closes the adapter (which removes it) and frees the engine.
    ~WireGuardEngine();

    WireGuardEngine(const WireGuardEngine &) = delete;
    WireGuardEngine &operator=(const WireGuardEngine &) = delete;

    // The adapter of that name (tunnel type "TIRVO VPN", our fixed GUID): opened when it is
    // there already (a restarted service takes its tunnel over), else made. True at once when
    // this engine holds it open already.
    bool openOrCreate(const QString &name, QString *whyNot);
    // Only an adapter that is there: false otherwise.
    bool open(const QString &name);
    // `packed`: packConfiguration's buffer.
    bool configure(const QByteArray &packed, QString *whyNot);
    bool setUp(bool up, QString *whyNot);
    // The peers as the engine reports them; nothing without an adapter or when its answer
    // does not read.
    std::optional<QList<PeerState>> readPeers() const;
    // The adapter's NET_LUID, 0 without one.
    quint64 luid() const;
    // Whether a network adapter of that name is on the machine: the one this engine holds,
    // or one the system lists by that name.
    bool adapterExists(const QString &name) const;
    // Closes the adapter: it goes.
    void close();
    bool isOpen() const;

    // The GUID our adapter is made with, so that Windows keeps one network profile for it.
    static constexpr const char *kAdapterGuid = "{70468d9f-eab7-4a69-a5b0-1e0c747a3091}";
    static constexpr const char *kTunnelType = "TIRVO VPN";

private:
    struct Api;
    explicit WireGuardEngine(std::unique_ptr<Api> api);

    std::unique_ptr<Api> m_api;
    void *m_adapter = nullptr; // WIREGUARD_ADAPTER_HANDLE
    QString m_name;
};

} // namespace tirvo::tunneld::win
