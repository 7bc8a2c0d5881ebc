// tirvo-tunnel-service: the Windows service that brings the client's WireGuard tunnel up and
// down (wireguard-nt), for the accounts of one local group, over the named pipe
// \\.\pipe\tirvo-tunneld. Started by the service control manager; `--console` runs it in the
// foreground instead (tests, diagnosis).
#include "common/run_detached.h"
#include "tunneld/core/tunnel_daemon.h"
#include "tunneld/windows/account_ids.h"
#include "tunneld/windows/pipe_access.h"
#include "tunneld/windows/windows_platform.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h, which they need
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

constexpr wchar_t kServiceName[] = L"TirvoTunnel";
constexpr auto kProgram = "tirvo-tunnel-service";
constexpr qint64 kLogBytes = 1024 * 1024; // a longer log is set aside as .old at start

SERVICE_STATUS_HANDLE g_status = nullptr;
SERVICE_STATUS g_state{};
std::promise<bool> g_registered;
std::atomic<bool> g_stopAsked{ false };
// The service's control object, once there is one: what the control manager's requests reach.
std::atomic<QObject *> g_control{ nullptr };

void askToStop()
{
    if (QObject *control = g_control.load())
        QMetaObject::invokeMethod(control, "tirvoStop", Qt::QueuedConnection);
}

void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHintMs = 0)
{
    if (!g_status)
        return;
    g_state.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_state.dwCurrentState = state;
    g_state.dwWin32ExitCode = exitCode;
    g_state.dwWaitHint = waitHintMs;
    g_state.dwControlsAccepted = state == SERVICE_RUNNING
        ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT
        : 0;
    static DWORD checkPoint = 0;
    g_state.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkPoint;
    ::SetServiceStatus(g_status, &g_state);
}

// The service control manager's requests come on its own thread; they reach the service's
// event loop queued.
DWORD WINAPI onControl(DWORD control, DWORD eventType, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        if (!g_stopAsked.exchange(true)) {
            report(SERVICE_STOP_PENDING, NO_ERROR, 20000);
            askToStop();
        }
        return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
        // Back from sleep: the network under the tunnel may be another.
        if (eventType == PBT_APMRESUMEAUTOMATIC || eventType == PBT_APMRESUMESUSPEND)
            if (QObject *target = g_control.load())
                QMetaObject::invokeMethod(target, "tirvoResumed", Qt::QueuedConnection);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// In the foreground: Ctrl+C and a closed console stop the service as the control manager would.
BOOL WINAPI onConsole(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (!g_stopAsked.exchange(true))
        askToStop();
    return TRUE;
}

void WINAPI serviceMain(DWORD, LPWSTR *)
{
    g_status = ::RegisterServiceCtrlHandlerExW(kServiceName, onControl, nullptr);
    if (g_status)
        report(SERVICE_START_PENDING, NO_ERROR, 10000);
    g_registered.set_value(g_status != nullptr);
}

// The folder %ProgramData% names.
QString programData()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH
        ? QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(length)))
        : u"C:/ProgramData"_qs;
}

// A local group's SID; empty when there is no such group.
QString groupSid(const QString &name)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sid);
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountNameW(nullptr, reinterpret_cast<LPCWSTR>(name.utf16()), sid, &sidSize,
            domain, &domainSize, &use))
        return {};
    if (use != SidTypeAlias && use != SidTypeGroup && use != SidTypeWellKnownGroup)
        return {};
    return tirvo::tunneld::win::sidText(sid);
}

// The service's log: stderr, into a file of the private folder (administrators only).
void logTo(const QString &folder)
{
    const QString path = QDir(folder).filePath(u"service.log"_qs);
    if (QFileInfo(path).size() > kLogBytes) {
        QFile::remove(path + u".old"_qs);
        QFile::rename(path, path + u".old"_qs);
    }
    // A service has no console: its stderr stream may stand for nothing at all, so the file
    // is opened here and the stream pointed at it.
    const QString native = QDir::toNativeSeparators(path);
    HANDLE file = ::CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), FILE_APPEND_DATA,
        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_WRONLY);
    if (fd < 0) {
        ::CloseHandle(file);
        return;
    }
    ::_dup2(fd, 2);
    ::_close(fd);
#ifndef _UCRT
    // Started without a console, the C library's stderr stands for no descriptor at all and
    // cannot be reopened (Wine refuses; so may Windows' own msvcrt): it is pointed at the one
    // just made. The stream's fields are msvcrt's, as its own header declares them.
    if (::_fileno(stderr) < 0) {
        stderr->_file = 2;
        stderr->_flag = _IOWRT;
    }
#endif
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
}

// Where the events of the service's life reach: the service control manager's requests.
class ServiceControl : public QObject
{
    Q_OBJECT

public:
    ServiceControl(
        tirvo::tunneld::TunnelDaemon &daemon, tirvo::tunneld::win::WindowsPlatform &platform)
        : m_daemon(daemon)
        , m_platform(platform)
    { }

    Q_INVOKABLE void tirvoStop()
    {
        if (m_stopping)
            return;
        m_stopping = true;
        tirvo::runDetachedAs(kProgram, stop());
    }
    Q_INVOKABLE void tirvoResumed()
    {
        std::fprintf(stderr, "%s: the machine woke up\n", kProgram);
        emit m_platform.networkChanges().changed();
    }

private:
    QCoro::Task<> stop()
    {
        co_await m_daemon.shutdown();
        QCoreApplication::quit();
    }

    tirvo::tunneld::TunnelDaemon &m_daemon;
    tirvo::tunneld::win::WindowsPlatform &m_platform;
    bool m_stopping = false;
};

} // namespace

int main(int argc, char **argv)
{
    const bool console = argc > 1 && std::string_view(argv[1]) == "--console";
    std::thread dispatcher;
    if (!console) {
        // The control manager's dispatcher on a thread of its own; the service's work on this one.
        std::future<bool> registered = g_registered.get_future();
        dispatcher = std::thread([] {
            static SERVICE_TABLE_ENTRYW table[]
                = { { const_cast<LPWSTR>(kServiceName), serviceMain }, { nullptr, nullptr } };
            if (!::StartServiceCtrlDispatcherW(table)) {
                const DWORD code = ::GetLastError();
                if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
                    std::fprintf(stderr,
                        "%s: not started as a service; run it in the foreground with --console\n",
                        kProgram);
                else
                    std::fprintf(stderr, "%s: cannot reach the service control manager (%lu)\n",
                        kProgram, code);
                try {
                    g_registered.set_value(false);
                } catch (const std::future_error &) { }
            }
        });
        if (!registered.get()) {
            dispatcher.join();
            return 1;
        }
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kProgram));
    QCommandLineParser parser;
    parser.setApplicationDescription(u"TIRVO VPN tunnel service"_qs);
    parser.addHelpOption();
    const QCommandLineOption consoleOption(
        u"console"_qs, u"Run in the foreground, not as a service."_qs);
    const QCommandLineOption pipeOption(
        u"pipe"_qs, u"The named pipe's name."_qs, u"name"_qs, u"tirvo-tunneld"_qs);
    const QCommandLineOption dataOption(u"data-dir"_qs,
        u"The service's folder for records and its log."_qs, u"path"_qs,
        programData() + u"/TIRVO VPN"_qs);
    const QCommandLineOption groupOption(
        u"allow-group"_qs, u"A local group whose members may use the tunnel."_qs, u"name"_qs);
    const QCommandLineOption sidOption(
        u"allow-sid"_qs, u"An account (SID) that may use the tunnel."_qs, u"sid"_qs);
    const QCommandLineOption staleOption(u"stale-after"_qs,
        u"Seconds without a handshake before a connected tunnel counts as lost (for tests)."_qs,
        u"seconds"_qs);
    parser.addOptions(
        { consoleOption, pipeOption, dataOption, groupOption, sidOption, staleOption });
    parser.process(app);

    auto fail = [&](const QString &why) {
        std::fprintf(stderr, "%s: %s\n", kProgram, qPrintable(why));
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
        if (dispatcher.joinable())
            dispatcher.join();
        return 1;
    };

    namespace win = tirvo::tunneld::win;
    win::WindowsPlatform::Options machine;
    machine.programFolder = QCoreApplication::applicationDirPath();
    machine.dataFolder = parser.value(dataOption);
#ifdef TIRVO_REQUIRE_SIGNED_ENGINE
    machine.requireSignedEngine = true;
#else
    // A test build: the stand-in engine is not signed.
    machine.requireSignedEngine = false;
#endif
    // The log first, so that whatever keeps the service from starting is in it.
    if (!win::makePrivateFolder(machine.dataFolder))
        return fail(u"cannot create "_qs + machine.dataFolder);
    if (!console)
        logTo(machine.dataFolder);

    // One service at a time on this machine.
    HANDLE instance = ::CreateMutexW(nullptr, FALSE, L"Global\\TIRVO-VPN-tunnel-service");
    if (!instance || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return fail(u"another tunnel service is running"_qs);
    auto platform = std::make_unique<win::WindowsPlatform>(machine);

    tirvo::tunneld::TunnelDaemon::Options options;
    options.socketPath = parser.value(pipeOption);
    options.stateDir = machine.dataFolder + u"/records"_qs;
    // SYSTEM and the Administrators always; the group the installer made, and any account named.
    options.allowedGids.insert(win::accountId(QString::fromLatin1(win::kSystemSid)));
    options.allowedGids.insert(win::accountId(QString::fromLatin1(win::kAdministratorsSid)));
    for (const QString &name : parser.values(groupOption)) {
        const QString sid = groupSid(name);
        if (sid.isEmpty())
            std::fprintf(
                stderr, "%s: no such local group, ignored: %s\n", kProgram, qPrintable(name));
        else
            options.allowedGids.insert(win::accountId(sid));
    }
    for (const QString &sid : parser.values(sidOption)) {
        if (!win::isSidText(sid))
            return fail(u"not a SID: "_qs + sid);
        options.allowedUids.insert(win::accountId(sid));
    }
    if (parser.isSet(staleOption)) {
        bool ok = false;
        options.staleAfterSeconds = parser.value(staleOption).toLongLong(&ok);
        if (!ok || options.staleAfterSeconds < 1)
            return fail(u"--stale-after takes a number of seconds"_qs);
    }

    win::WindowsPlatform &machineRef = *platform;
    tirvo::tunneld::TunnelDaemon daemon(options, std::move(platform));
    QString error;
    if (!daemon.listen(&error))
        return fail(error);
    ServiceControl control(daemon, machineRef);
    g_control = &control;
    if (console)
        ::SetConsoleCtrlHandler(onConsole, TRUE);
    report(SERVICE_RUNNING);
    if (g_stopAsked)
        control.tirvoStop(); // asked while starting
    std::fprintf(
        stderr, "%s: listening on %s\n", kProgram, qPrintable(win::pipePath(options.socketPath)));
    const int status = app.exec();
    g_control = nullptr;
    report(SERVICE_STOPPED, status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
    if (dispatcher.joinable())
        dispatcher.join();
    ::CloseHandle(instance);
    return status;
}

#include "service_main.moc"
