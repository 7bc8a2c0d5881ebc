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
// after windows.h, which they need
#include <sddl.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace tirvo::tunneld {

namespace {

constexpr DWORD kBufferBytes = 64 * 1024;
// Instances waiting for a client at any time: clients that come together do not find the
// pipe busy while the one before is being taken.
constexpr int kWaiting = 4;

class PipeListener final : public ClientListener
{
public:
    PipeListener(const ClientAccess &access, QObject *parent)
        : ClientListener(parent)
    {
        for (const unsigned id : access.uids)
            m_sids.append(win::sidOfAccount(id));
        for (const unsigned id : access.gids)
            m_sids.append(win::sidOfAccount(id));
        m_sids.sort();
    }

    ~PipeListener() override { close(); }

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
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                reinterpret_cast<LPCWSTR>(sddl.utf16()), SDDL_REVISION_1, &descriptor, nullptr)) {
            *error
                = QStringLiteral("cannot make the pipe's access list (%1)").arg(::GetLastError());
            return false;
        }
        m_descriptor = descriptor;
        for (int i = 0; i < kWaiting; ++i) {
            auto instance = std::make_unique<Instance>();
            instance->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            instance->notifier.setHandle(instance->overlapped.hEvent);
            Instance *raw = instance.get();
            connect(&instance->notifier, &QWinEventNotifier::activated, this,
                [this, raw] { onConnected(*raw); });
            m_instances.push_back(std::move(instance));
        }
        // The first instance must be ours: a pipe of that name that is there already belongs to
        // a running service, or to a program that would take our clients' requests. Listening
        // again on the name served before, its clients' instances are ours.
        const bool first = m_path != m_served;
        // Asked without taking an instance of it: a pipe of that name that exists is another's.
        // (Not every system refuses a first instance that is not, as Wine does not.)
        if (first
            && (::WaitNamedPipeW(reinterpret_cast<LPCWSTR>(m_path.utf16()), 1)
                || ::GetLastError() != ERROR_FILE_NOT_FOUND)) {
            *error = QStringLiteral("another program is already serving %1").arg(m_path);
            close();
            return false;
        }
        for (std::size_t i = 0; i < m_instances.size(); ++i) {
            if (!arm(*m_instances[i], first && i == 0, error)) {
                close();
                return false;
            }
        }
        m_served = m_path;
        return true;
    }

    bool isListening() const override
    {
        for (const auto &instance : m_instances)
            if (instance->pipe != INVALID_HANDLE_VALUE)
                return true;
        return false;
    }

    QLocalSocket *nextPendingConnection() override
    {
        return m_pending.isEmpty() ? nullptr : m_pending.takeFirst();
    }

private:
    struct Instance
    {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        OVERLAPPED overlapped{};
        QWinEventNotifier notifier;
        ~Instance()
        {
            notifier.setEnabled(false);
            if (pipe != INVALID_HANDLE_VALUE) {
                ::CancelIoEx(pipe, &overlapped);
                ::CloseHandle(pipe);
            }
            if (overlapped.hEvent)
                ::CloseHandle(overlapped.hEvent);
        }
    };

    // A new instance of the pipe, waiting for its client.
    bool arm(Instance &instance, bool first, QString *error)
    {
        SECURITY_ATTRIBUTES attributes{};
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = m_descriptor;
        attributes.bInheritHandle = FALSE;
        const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED
            | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        instance.pipe = ::CreateNamedPipeW(reinterpret_cast<LPCWSTR>(m_path.utf16()), openMode,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, &attributes);
        if (instance.pipe == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            *error = code == ERROR_ACCESS_DENIED && first
                ? QStringLiteral("another program is already serving %1").arg(m_path)
                : QStringLiteral("cannot make the pipe %1 (%2)").arg(m_path).arg(code);
            return false;
        }
        ::ResetEvent(instance.overlapped.hEvent);
        if (::ConnectNamedPipe(instance.pipe, &instance.overlapped)) {
            ::SetEvent(instance.overlapped.hEvent);
        } else {
            const DWORD code = ::GetLastError();
            if (code == ERROR_PIPE_CONNECTED) {
                ::SetEvent(instance.overlapped.hEvent); // the client came between the two calls
            } else if (code != ERROR_IO_PENDING) {
                ::CloseHandle(instance.pipe);
                instance.pipe = INVALID_HANDLE_VALUE;
                *error = QStringLiteral("cannot wait for clients on %1 (%2)").arg(m_path).arg(code);
                return false;
            }
        }
        instance.notifier.setEnabled(true);
        return true;
    }

    void onConnected(Instance &instance)
    {
        if (instance.pipe == INVALID_HANDLE_VALUE)
            return;
        DWORD unused = 0;
        const bool connected
            = ::GetOverlappedResult(instance.pipe, &instance.overlapped, &unused, FALSE)
            || ::GetLastError() == ERROR_PIPE_CONNECTED;
        HANDLE pipe = instance.pipe;
        instance.pipe = INVALID_HANDLE_VALUE;
        instance.notifier.setEnabled(false);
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
        if (!arm(instance, false, &error))
            std::fprintf(stderr, "tirvo-tunnel-service: %s\n", qPrintable(error));
        if (!m_pending.isEmpty())
            emit newConnection();
    }

    void close()
    {
        m_instances.clear();
        if (m_descriptor) {
            ::LocalFree(m_descriptor);
            m_descriptor = nullptr;
        }
    }

    QStringList m_sids;
    QString m_path;
    QString m_served;
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    std::vector<std::unique_ptr<Instance>> m_instances;
    QList<QLocalSocket *> m_pending;
};

} // namespace

std::unique_ptr<ClientListener> makeClientListener(const ClientAccess &access, QObject *parent)
{
    return std::make_unique<PipeListener>(access, parent);
}

} // namespace tirvo::tunneld
