// Who is at the other end of the service's pipe: the process the pipe names as its client, and
// the accounts that process's token carries (its user, and the groups enabled in it).
#include "tunneld/core/peer_credentials.h"
#include "tunneld/windows/account_ids.h"

#include <QLocalSocket>

#include <windows.h>
// after windows.h, which they need
#include <sddl.h>

#include <vector>

namespace tirvo::tunneld {

namespace {

std::vector<BYTE> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size))
        return {};
    return buffer;
}

} // namespace

std::optional<PeerCredentials> peerCredentials(const QLocalSocket &socket)
{
    const auto pipe = reinterpret_cast<HANDLE>(socket.socketDescriptor());
    ULONG pid = 0;
    if (pipe == nullptr || pipe == INVALID_HANDLE_VALUE
        || !::GetNamedPipeClientProcessId(pipe, &pid) || pid == 0)
        return std::nullopt;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::nullopt;
    HANDLE token = nullptr;
    const bool opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
    ::CloseHandle(process);
    if (!opened)
        return std::nullopt;

    std::optional<PeerCredentials> peer;
    const std::vector<BYTE> user = tokenInformation(token, TokenUser);
    const std::vector<BYTE> groups = tokenInformation(token, TokenGroups);
    ::CloseHandle(token);
    if (user.empty())
        return std::nullopt;
    const QString userSid = win::sidText(reinterpret_cast<const TOKEN_USER *>(user.data())->User.Sid);
    if (userSid.isEmpty())
        return std::nullopt;
    peer.emplace();
    peer->uid = win::accountId(userSid);
    if (!groups.empty()) {
        const auto *list = reinterpret_cast<const TOKEN_GROUPS *>(groups.data());
        for (DWORD i = 0; i < list->GroupCount; ++i) {
            const DWORD attributes = list->Groups[i].Attributes;
            // A group that only denies (an administrator's filtered token) grants nothing.
            if (!(attributes & SE_GROUP_ENABLED) || (attributes & SE_GROUP_USE_FOR_DENY_ONLY))
                continue;
            const QString sid = win::sidText(list->Groups[i].Sid);
            if (!sid.isEmpty())
                peer->groups.insert(win::accountId(sid));
        }
    }
    return peer;
}

} // namespace tirvo::tunneld
