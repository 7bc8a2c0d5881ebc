/*
 * Identifies the process at the other end of a local socket. The kernel supplies its uid and gid
 * through the socket, and the user database then adds the groups of that uid. If that second
 * lookup fails, the result still holds the uid and the one gid.
 */
#include "tunneld/core/peer_credentials.h"

#include <QLocalSocket>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <vector>

namespace tirvo::tunneld {

std::optional<PeerCredentials> peerCredentials(const QLocalSocket &socket)
{
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return std::nullopt;
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return std::nullopt;
    PeerCredentials peer;
    peer.uid = unsigned(cred.uid);
    peer.groups.insert(unsigned(cred.gid));

    // The user's groups as the system knows them.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(cred.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        // With more than 64 groups the call returns -1 and writes the needed number into count:
        // for 70, the array grows to 70 and the second call fills it.
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            groups.resize(std::size_t(count));
            // Zero keeps the loop below from adding entries of a list that was not completely
            // filled.
            if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
                count = 0;
        }
        for (int i = 0; i < count; ++i)
            peer.groups.insert(unsigned(groups[std::size_t(i)]));
    }
    return peer;
}

} // namespace tirvo::tunneld
