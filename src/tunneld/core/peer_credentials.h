#pragma once

#include <QSet>

#include <optional>

class QLocalSocket;

namespace tirvo::tunneld {

// Who is at the other end of a connected local socket, as the kernel reports it
// (SO_PEERCRED): the user, and the groups that user is a member of (the process's own
// group and the user's groups in the system's group database).
struct PeerCredentials
{
    unsigned uid = 0;
    QSet<unsigned> groups;
};

// Who may control the tunnel: these users, and the members of these groups. On Windows the
// numbers stand for accounts' SIDs (windows/account_ids.h).
struct ClientAccess
{
    QSet<unsigned> uids;
    QSet<unsigned> gids;
};

// Nothing when it cannot be told. Each platform has its own (linux/peer_credentials_linux.cpp, windows/peer_credentials_win.cpp).
std::optional<PeerCredentials> peerCredentials(const QLocalSocket &socket);

// May this peer control the tunnel: its user is allowed, or it belongs to an allowed group.
bool isAllowedPeer(const PeerCredentials &peer, const QSet<unsigned> &uids, const QSet<unsigned> &gids);

} // namespace tirvo::tunneld
