#pragma once

#include "tunneld/core/tunnel_plan.h"

#include <QString>

#include <stdexcept>

namespace tirvo::tunneld {

// A configuration the helper will not set up. The message is shown to the user.
class PolicyError : public std::runtime_error
{
public:
    explicit PolicyError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) { }
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// The helper runs as root and its configuration text comes from the network. Only the keys
// the helper sets up pass (Interface: PrivateKey, Address, DNS, MTU, ListenPort; Peer:
// PublicKey, PresharedKey, Endpoint, AllowedIPs, PersistentKeepalive), each with a value of
// the form that key takes, within bounds on peers and AllowedIPs entries; the keys that run
// commands (PreUp, PostUp, PreDown, PostDown) and SaveConfig are named as such. Errors name a
// key or a line, never a value. One table holds every key: what it may hold, where it goes in
// the plan, and how it is written back (the canonical text, the engine's text).
class ConfigPolicy
{
public:
    // The configuration read into its plan; a PolicyError for one the helper will not set up.
    static TunnelPlan check(const QString &config);

    // The plan written back by the table: the whole configuration (`engine` false), or only
    // what the engine takes (`engine` true, with a keepalive for every peer).
    static QString write(const TunnelPlan &plan, bool engine);

    // ^[A-Za-z0-9_=+.-]{1,15}$
    static bool isValidInterfaceName(const QString &name);
};

} // namespace tirvo::tunneld
