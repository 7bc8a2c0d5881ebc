#pragma once

#include <QString>

#include <optional>

class QLocalSocket;

namespace tirvo {

// The account a local peer must run as. The socket's or pipe's name alone proves nothing: a
// process that took it while its owner was away would sit behind it just the same.
class PeerAccount
{
public:
    // The system's own: root on Linux, LocalSystem on Windows (where system services run).
    static PeerAccount system();
    // The user this process runs as (a test's stand-in).
    static PeerAccount current();
    // No account at all: nobody passes (a test's impostor).
    static PeerAccount none() { return PeerAccount(); }

    bool operator==(const PeerAccount &) const = default;

#ifdef Q_OS_WIN
    // The account's SID, as S-1-5-…; empty for none.
    const QString &sid() const { return m_sid; }
#endif

private:
    PeerAccount() = default;
#ifdef Q_OS_WIN
    QString m_sid; // as S-1-5-…; empty for none
#else
    std::optional<unsigned> m_uid;
#endif
    friend bool localPeerIs(const QLocalSocket &socket, const PeerAccount &account);
};

// Whether the process at the other end of a connected local socket (a Unix socket, a named
// pipe's server) runs as `account`: the system's word on who made the other end.
bool localPeerIs(const QLocalSocket &socket, const PeerAccount &account);

} // namespace tirvo
