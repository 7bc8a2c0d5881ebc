#pragma once

#include "tunneld/core/tunnel_plan.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

namespace tirvo::tunneld {

// What the helper's core needs of the machine it runs on, and nothing else of it: the daemon
// (requests, the lock, stages, recovery) is the same everywhere; each platform gives these
// (Linux: netlink, ip, wireguard-go, nftables, resolvconf; see linux/linux_platform.h).

// One peer as the engine sees it.
struct PeerState
{
    QByteArray publicKey;   // 32 raw bytes
    QString endpoint;       // "192.0.2.1:51820", "[2001:db8::1]:51820"; empty when none
    qint64 lastHandshake = 0; // seconds since the epoch, 0 for none
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    qint64 lastHandshakeNanos = 0; // the part of a second of lastHandshake
    // The last handshake in milliseconds since the epoch, 0 for none.
    qint64 lastHandshakeMs() const { return lastHandshake * 1000 + lastHandshakeNanos / 1000000; }
};

// The way the machine would send a packet to one host now.
struct NetworkPath
{
    QString via; // the gateway, empty when the host is on the link
    QString dev;
    QString src; // the source address the machine would pick
    friend bool operator==(const NetworkPath &, const NetworkPath &) = default;
};

// Where the endpoints stand after the machine's network changed.
struct NetworkView
{
    QList<NetworkPath> paths; // one an endpoint, empty where there is no way to it
    bool reachable = false;   // every endpoint has a way out on a link that is up
    friend bool operator==(const NetworkView &, const NetworkView &) = default;
};

// One tunnel interface on this machine: brings it up, follows the network under it, and
// undoes exactly what it made, from a record that outlives the helper (`tearDown` is the one
// place that undoes).
class TunnelLink : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual const QString &interfaceName() const = 0;
    // False with a reason when the tunnel could not be brought up; then nothing is left.
    virtual QCoro::Task<bool> bringUp(TunnelPlan plan, QString *whyNot) = 0;
    // Undoes what the record holds. Safe to call when nothing is up.
    virtual QCoro::Task<> tearDown() = 0;
    // The record an earlier run left: its tunnel taken over when it still stands (true), else
    // what it holds undone (false).
    virtual QCoro::Task<bool> recover() = 0;
    // What tearDown could not undo yet stays recorded: true while something does.
    virtual bool hasLeftovers() const = 0;
    // Whether an interface of this name is on the machine (this helper's or another's).
    virtual bool linkExists() const = 0;
    // The peers as the engine sees them; nothing when it cannot be asked (in time).
    virtual QCoro::Task<std::optional<QList<PeerState>>> readPeers() const = 0;
    // The endpoints' addresses, as recorded at bring-up.
    virtual QList<QHostAddress> endpoints() const = 0;
    // Follows a change of the machine's routes (the endpoints' own routes re-pointed) and
    // tells the endpoints' paths.
    virtual QCoro::Task<NetworkView> followNetwork() = 0;
    // A fresh session with every peer, at once.
    virtual QCoro::Task<bool> renewSession() = 0;

signals:
    // The engine went away while the tunnel was up.
    void lost();
};

// The kill switch's rules for one tunnel.
struct KillSwitchSpec
{
    QString interfaceName;          // checked by ConfigPolicy: letters, digits, "-", "_", "."
    QList<QHostAddress> endpoints;
    QStringList tunnelled;          // prefixes, "0.0.0.0/1", "2001:db8::/32"
    bool blockIpv6 = true;
    // Name queries (port 53, UDP and TCP) dropped anywhere but loopback and the tunnel's link,
    // ahead of the local networks: set for a tunnel with name servers of its own, so that while
    // the switch blocks, no name query goes to the LAN's resolver either.
    bool blockNames = false;
};

// The firewall's rules that hold traffic outside the tunnel back: the helper's own, living in
// the system (not in the helper), so that they outlast a helper that was killed.
class KillSwitchRules
{
public:
    virtual ~KillSwitchRules() = default;
    // Makes the rules, or replaces them; false with the reason when they cannot be had.
    virtual bool apply(const KillSwitchSpec &spec, QString *whyNot) = 0;
    // Removes them if they are there; false only when they stay.
    virtual bool lift() = 0;
    // Whether the helper's rules are in the system now.
    virtual bool present() const = 0;
    // Whether the helper made them in this boot (and not, say, a restored older set).
    virtual bool recordedThisBoot() const = 0;
};

// Tells when the machine's network changed (links, addresses, routes), bursts told once: each
// platform says when something changed (announced), and a burst is told a moment after it
// ends, or at the latest a while after it began.
class NetworkChanges : public QObject
{
    Q_OBJECT

public:
    // `settleMs`: quiet this long after a change, the burst has ended. `longestWaitMs`: a
    // burst is told at the latest this long after its first change, whatever follows it; the
    // next change begins a new burst.
    NetworkChanges(int settleMs, int longestWaitMs, QObject *parent = nullptr);
    // False when the changes cannot be had; the helper then runs without them.
    virtual bool start() = 0;

    // Something changed just now: what the platform's announcements say, and what a test
    // says in their place.
    void announced();

signals:
    void changed();

protected:
    // A burst under way is not told (the platform stopped listening).
    void forgetBurst();

private:
    void settled();

    int m_settleMs;
    int m_longestWaitMs;
    QTimer m_settle;
    QElapsedTimer m_burst; // since the present burst's first change; invalid between bursts
};

class TunnelPlatform
{
public:
    virtual ~TunnelPlatform() = default;

    // Readies the machine's side before the helper listens: whether tunnels can be served here
    // at all (the tools and engine every tunnel needs, the platform's own folders made); says
    // in the journal what serves only some. False with the reason.
    virtual bool prepare(QString *error) const = 0;
    // A folder that only the helper may read and write: made so when absent (one that is
    // there keeps its own access). False when it cannot be had.
    virtual bool makePrivateFolder(const QString &path) const = 0;
    // The one interface of that name; `recordPath`: where what it changes is recorded.
    virtual std::unique_ptr<TunnelLink> makeLink(const QString &interfaceName, const QString &recordPath) = 0;
    virtual KillSwitchRules &killSwitch() = 0;
    virtual NetworkChanges &networkChanges() = 0;
    // Milliseconds since boot, sleep included: a suspended machine's pause shows.
    virtual qint64 bootClockMs() const = 0;
    // One round trip a host, in milliseconds (nothing where no answer came), for a client
    // that may not measure them itself.
    virtual QCoro::Task<QList<std::optional<double>>> roundTrips(QList<QHostAddress> hosts) = 0;
};

} // namespace tirvo::tunneld
