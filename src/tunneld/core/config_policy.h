#pragma once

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
// key or a line, never a value. The result is the configuration rewritten in a canonical
// form (comments and blank lines dropped, keys spelled as documented).
class ConfigPolicy
{
public:
    struct Checked
    {
        QString text;               // canonical: what the tunnel is set up from
        QString firstPeerPublicKey; // to watch the handshake
        bool hasPersistentKeepalive = false;
    };

    static Checked check(const QString &config);

    // ^[A-Za-z0-9_=+.-]{1,15}$
    static bool isValidInterfaceName(const QString &name);
};

} // namespace tirvo::tunneld
