/*
 * Admits a peer on one matching uid or group; empty sets admit nobody.
 */
#include "tunneld/core/peer_credentials.h"

namespace tirvo::tunneld {

bool isAllowedPeer(const PeerCredentials &peer, const QSet<unsigned> &uids, const QSet<unsigned> &gids)
{
    return uids.contains(peer.uid) || peer.groups.intersects(gids);
}

} // namespace tirvo::tunneld
