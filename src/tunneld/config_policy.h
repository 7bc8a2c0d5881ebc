#pragma once

#include <QString>

#include <stdexcept>

namespace tirvo::tunneld {

// A configuration the helper will not hand to wg-quick. The message is shown to the user.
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
// that wg-quick documents for its two sections pass, each with a value of the form that key
// takes; the keys that run commands (PreUp, PostUp, PreDown, PostDown) and SaveConfig, which
// writes files, are refused. The result is the configuration rewritten in a canonical form
// (comments and blank lines dropped, keys spelled as documented).
class ConfigPolicy
{
public:
    struct Checked
    {
        QString text;               // what wg-quick gets
        QString firstPeerPublicKey; // to watch the handshake
        bool hasPersistentKeepalive = false;
    };

    static Checked check(const QString &config);

    // ^[A-Za-z0-9_=+.-]{1,15}$
    static bool isValidInterfaceName(const QString &name);
};

} // namespace tirvo::tunneld
