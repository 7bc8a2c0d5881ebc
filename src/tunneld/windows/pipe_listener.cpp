// The service's named pipe. QLocalServer gives a pipe only the access list its own options
// make; this one is made with ours (windows/pipe_access.h): SYSTEM, the Administrators and the
// allowed accounts, no remote client, and no other program serving the same name first.
#include "tunneld/core/client_listener.h"
#include "tunneld/windows/account_ids.h"
#include "tunneld/windows/pipe_access.h"

#include <QList>
#include <QLocalSocket>
#include <QWinEventNotifier>

#include <windows.h>
#include <sddl.h>

#include <cstdio>

namespace tirvo::tunneld {

namespace {

constexpr DWORD kBufferBytes = 64 * 1024;

class PipeListener final : public ClientListener
{
public:
    PipeListener(const ClientAccess &access, QObject *parent) : ClientListener(parent)
    {
        for (const unsigned id : access.uids)
            m_sids.append(win::sidOfAccount(id));
        for (const unsigned id : access.gids)
            m_sids.append(win::sidOfAccount(id));
        m_sids.sort();
        m_overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_notifier.setHandle(m_overlapped.hEvent);
        connect(&m_notifier, &QWinEventNotifier::activated, this, [this] { onConnected(); });
    }

    ~PipeListener() override
    {
        close();
        ::CloseHandle(m_overlapped.hEvent);
    }

    bool listen(const QString &name, QString *error) override
    {
        close();
        m_path = win::pipePath(name);
        if (m_path.isEmpty()) {
            *error = QStringLiteral("not a pipe's name: %1").arg(name);
            return false;
        }
        const QString sddl = win::pipeSddl(m_sids);
        if (sddl.isEmpty()) {
            *error = QStringLiteral("an allowed account is not a SID");
            return false;
        }
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(sddl.utf16()),
                                                                    SDDL_REVISION_1, &descriptor, nullptr)) {
            *error = QStringLiteral("cannot make the pipe's access list (%1)").arg(::GetLastError());
            return false;
        }
        m_descriptor = descriptor;
        // The first instance must be ours: a pipe of that name that is there already belongs to
        // a running service, or to a program that would take our clients' requests.
        // Listening again on the name served before: its clients' instances are ours.
        if (!makeInstance(m_path != m_served, error))
            return false;
        m_served = m_path;
        return true;
    }

    bool isListening() const override { return m_pipe != INVALID_HANDLE_VALUE; }

    QLocalSocket *nextPendingConnection() override { return m_pending.isEmpty() ? nullptr : m_pending.takeFirst(); }

private:
    bool makeInstance(bool first, QString *error)
    {
        SECURITY_ATTRIBUTES attributes{};
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = m_descriptor;
        attributes.bInheritHandle = FALSE;
        const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        m_pipe = ::CreateNamedPipeW(reinterpret_cast<LPCWSTR>(m_path.utf16()), openMode,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, &attributes);
        if (m_pipe == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            *error = code == ERROR_ACCESS_DENIED && first
                    ? QStringLiteral("another program is already serving %1").arg(m_path)
                    : QStringLiteral("cannot make the pipe %1 (%2)").arg(m_path).arg(code);
            return false;
        }
        ::ResetEvent(m_overlapped.hEvent);
        if (::ConnectNamedPipe(m_pipe, &m_overlapped)) {
            ::SetEvent(m_overlapped.hEvent);
        } else {
            const DWORD code = ::GetLastError();
            if (code == ERROR_PIPE_CONNECTED) {
                ::SetEvent(m_overlapped.hEvent); // the client came between the two calls
            } else if (code != ERROR_IO_PENDING) {
                ::CloseHandle(m_pipe);
                m_pipe = INVALID_HANDLE_VALUE;
                *error = QStringLiteral("cannot wait for clients on %1 (%2)").arg(m_path).arg(code);
                return false;
            }
        }
        m_notifier.setEnabled(true);
        return true;
    }

    void onConnected()
    {
        if (m_pipe == INVALID_HANDLE_VALUE)
            return;
        DWORD unused = 0;
        const bool connected = ::GetOverlappedResult(m_pipe, &m_overlapped, &unused, FALSE)
                || ::GetLastError() == ERROR_PIPE_CONNECTED;
        HANDLE pipe = m_pipe;
        m_pipe = INVALID_HANDLE_VALUE;
        m_notifier.setEnabled(false);
        if (connected) {
            auto *socket = new QLocalSocket(this);
            if (socket->setSocketDescriptor(reinterpret_cast<qintptr>(pipe))) {
                m_pending.append(socket);
            } else {
                delete socket;
                ::CloseHandle(pipe);
            }
        } else {
            ::CloseHandle(pipe);
        }
        // The next client's instance, before this one is told of.
        QString error;
        if (!makeInstance(false, &error))
            std::fprintf(stderr, "tirvo-tunnel-service: %s\n", qPrintable(error));
        if (!m_pending.isEmpty())
            emit newConnection();
    }

    void close()
    {
        m_notifier.setEnabled(false);
        if (m_pipe != INVALID_HANDLE_VALUE) {
            ::CancelIoEx(m_pipe, &m_overlapped);
            ::CloseHandle(m_pipe);
            m_pipe = INVALID_HANDLE_VALUE;
        }
        if (m_descriptor) {
            ::LocalFree(m_descriptor);
            m_descriptor = nullptr;
        }
    }

    QStringList m_sids;
    QString m_path;
    QString m_served;
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED m_overlapped{};
    QWinEventNotifier m_notifier;
    QList<QLocalSocket *> m_pending;
};

} // namespace

std::unique_ptr<ClientListener> makeClientListener(const ClientAccess &access, QObject *parent)
{
    return std::make_unique<PipeListener>(access, parent);
}

} // namespace tirvo::tunneld
