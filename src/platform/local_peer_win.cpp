/*
 * Goes from a pipe's handle to its server's process id, from there to the process's token, and
 * from the token to its user's SID as text, which is compared with the account's. An empty SID
 * stands for no account, so a step that fails ends in a refusal and not in a match.
 */
#include "platform/local_peer.h"

#include <QLocalSocket>

#include <windows.h>
#include <sddl.h>

#include <vector>

namespace tirvo {

namespace {

// The string form of the user a process's token names; empty when it cannot be read.
QString userSidOf(HANDLE process)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    // The first call has no buffer and only asks for the size, because the SID behind a TOKEN_USER
    // varies in length.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    QString sid;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(user->User.Sid, &text)) {
            sid = QString::fromWCharArray(text);
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return sid;
}

} // namespace

PeerAccount PeerAccount::system()
{
    PeerAccount account;
    account.m_sid = QStringLiteral("S-1-5-18"); // LocalSystem
    return account;
}

PeerAccount PeerAccount::current()
{
    PeerAccount account;
    account.m_sid = userSidOf(::GetCurrentProcess());
    return account;
}

bool localPeerIs(const QLocalSocket &socket, const PeerAccount &account)
{
    // Both none() and a current() whose token could not be read arrive here with an empty SID.
    if (account.m_sid.isEmpty())
        return false;
    // The pipe's server: its process, and the user that process runs as.
    const auto pipe = reinterpret_cast<HANDLE>(socket.socketDescriptor());
    ULONG serverPid = 0;
    if (pipe == nullptr || pipe == INVALID_HANDLE_VALUE || !::GetNamedPipeServerProcessId(pipe, &serverPid))
        return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverPid);
    if (!process)
        return false;
    const QString sid = userSidOf(process);
    ::CloseHandle(process);
    return !sid.isEmpty() && sid == account.m_sid;
}

} // namespace tirvo
