#pragma once

#include "core/models/vpn_config.h"
#include "core/utils/errors.h"

#include <QString>

#include <optional>

namespace tirvo {

// A configuration text that the tunnel cannot use. The message is shown as it stands.
class ConfigParseException : public Error
{
public:
    explicit ConfigParseException(QString message) : m_message(std::move(message)) { }
    const QString &message() const { return m_message; }
    QString text() const override { return m_message; }

private:
    QString m_message;
};

// Checks a WireGuard configuration issued by the backend: both sections present, a peer
// Endpoint and an interface PrivateKey. The text itself is not interpreted any further.
class ConfigParser
{
public:
    static VpnConfig parse(const QString &text, const QString &name);

private:
    enum class Section { Interface, Peer };

    // The trimmed value of the first `key` line in a section of the given kind.
    static std::optional<QString> readKey(QStringView text, QStringView key, Section section);
};

} // namespace tirvo
