/*
 * Drives one WireGuard adapter through function pointers looked up at run time in a DLL. load() is
 * the one way to get an engine: it finds the DLL, checks its signature if asked, loads it,
 * resolves the exports and installs the logger, and a failure on the way returns nullptr with the
 * reason. After that openOrCreate() or open() must set the handle before configure(), setUp(),
 * readPeers() or luid() have anything to work on; without it they fail or return an empty answer.
 * The handle and the adapter's name are set and cleared together, and close() makes room for
 * another adapter.
 */
#include "tunneld/windows/wireguard_engine.h"

#include "tunneld/windows/engine_config.h"
#include "tunneld/windows/ip_helper.h"
#include "tunneld/windows/wireguard_api.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <winsock2.h>
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tirvo::tunneld::win {

namespace {

constexpr const char *kDllName = "wireguard.dll";
// What a configuration read back can take at most: 16 peers of 1024 allowed IPs each, and
// room to spare. A driver that asks for more is not believed.
constexpr std::uint32_t kMaxConfigurationBytes = 4u << 20;

// The engine's log lines, to the service's own log.
void TIRVO_WG_API logLine(WIREGUARD_LOGGER_LEVEL level, std::uint64_t, const WgChar *message)
{
    // Levels other than error and warning get no prefix, so an ordinary message follows "engine: "
    // directly. A null message prints as an empty text.
    const char *kind = level == WIREGUARD_LOG_ERR ? "error: " : level == WIREGUARD_LOG_WARN ? "warning: " : "";
    const QByteArray text = message ? QString::fromWCharArray(message).toUtf8() : QByteArray();
    std::fprintf(stderr, "tirvo-tunnel-service: engine: %s%s\n", kind, text.constData());
    std::fflush(stderr);
}

// Whether `path` carries an Authenticode signature that holds; the reason when not.
bool signatureHolds(const std::wstring &path, QString *whyNot)
{
    // The file is named by path and no window is shown, as a service has nobody to answer a
    // prompt. With WTD_REVOKE_NONE the check asks for no revocation lookups.
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // The verdict is the return value itself, kept here because the second call below must not
    // overwrite it.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call leaves state data allocated in `data`, whatever its verdict; this second
    // call with the same struct frees it, so it has to come before either return.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status == ERROR_SUCCESS)
        return true;
    // The trust codes are HRESULTs, negative as a LONG; both sides are compared as DWORD. Three of
    // them mean that no usable signature was found, and the rest are reported with the system's
    // own text.
    const DWORD code = DWORD(status);
    if (code == DWORD(TRUST_E_NOSIGNATURE) || code == DWORD(TRUST_E_SUBJECT_FORM_UNKNOWN)
        || code == DWORD(TRUST_E_PROVIDER_UNKNOWN))
        *whyNot = QStringLiteral("%1 is not signed").arg(QString::fromStdWString(path));
    else
        *whyNot = QStringLiteral("The signature of %1 does not hold: %2").arg(QString::fromStdWString(path), systemMessage(code));
    return false;
}

// Parses the text constant and copies it field by field into the engine's struct:
// "{70468d9f-eab7-4a69-a5b0-...}" gives data1 0x70468d9f, data2 0xeab7, data3 0x4a69, and data4
// starting with a5 b0.
WgGuid adapterGuid()
{
    const QUuid uuid(QString::fromLatin1(WireGuardEngine::kAdapterGuid));
    WgGuid guid{};
    guid.data1 = uuid.data1;
    guid.data2 = uuid.data2;
    guid.data3 = uuid.data3;
    std::copy(std::begin(uuid.data4), std::end(uuid.data4), guid.data4);
    return guid;
}

// The class holds its adapter as void *, which keeps the engine's API types out of its header;
// calls that pass the held adapter cast it back here.
WIREGUARD_ADAPTER_HANDLE handle(void *adapter)
{
    return static_cast<WIREGUARD_ADAPTER_HANDLE>(adapter);
}

} // namespace

// Owns the loaded DLL and the pointers into it. The pointers are good only while `module` stays
// loaded, so nothing may call through them once this struct is destroyed. It also cleans up a
// load() that fails halfway, as the destructor accepts a null module.
struct WireGuardEngine::Api
{
    HMODULE module = nullptr;
    WireGuardCreateAdapterFn createAdapter = nullptr;
    WireGuardOpenAdapterFn openAdapter = nullptr;
    WireGuardCloseAdapterFn closeAdapter = nullptr;
    WireGuardGetAdapterLuidFn getAdapterLuid = nullptr;
    WireGuardGetRunningDriverVersionFn getRunningDriverVersion = nullptr;
    WireGuardDeleteDriverFn deleteDriver = nullptr;
    WireGuardSetLoggerFn setLogger = nullptr;
    WireGuardSetAdapterLoggingFn setAdapterLogging = nullptr;
    WireGuardSetAdapterStateFn setAdapterState = nullptr;
    WireGuardGetAdapterStateFn getAdapterState = nullptr;
    WireGuardSetConfigurationFn setConfiguration = nullptr;
    WireGuardGetConfigurationFn getConfiguration = nullptr;

    ~Api()
    {
        if (module)
            FreeLibrary(module);
    }

    // The export of that name, or the name of the one missing in `missing`.
    template <typename Fn>
    void resolve(Fn &to, const char *name, const char **missing)
    {
        // Through void (*)(), the one function pointer type every other converts to and from.
        to = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
        // Only the first missing name is kept, so a run of resolve() calls can share one `missing`
        // and be checked once at the end.
        if (!to && !*missing)
            *missing = name;
    }
};

std::unique_ptr<WireGuardEngine> WireGuardEngine::load(const Options &options, QString *whyNot)
{
    // LoadLibraryExW needs a full path with backslashes to load exactly this file, hence the
    // absolute path and the native separators.
    const QString folder = QDir::toNativeSeparators(QDir(options.folder).absolutePath());
    const QString path = QDir::toNativeSeparators(QDir(options.folder).absoluteFilePath(QString::fromLatin1(kDllName)));
    if (!QFileInfo(path).isFile()) {
        *whyNot = QStringLiteral("There is no %1 in %2: the engine comes with the service.")
                          .arg(QString::fromLatin1(kDllName), folder);
        return nullptr;
    }
    const std::wstring widePath = path.toStdWString();
    // Checked before it is loaded: loading runs the DLL's own code.
    if (options.requireSignature && !signatureHolds(widePath, whyNot))
        return nullptr;

    auto api = std::make_unique<Api>();
    // The folder's own DLL by its full path; what it needs from the service's folder and
    // System32 only, never from the current folder or PATH.
    api->module = LoadLibraryExW(widePath.c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!api->module) {
        *whyNot = QStringLiteral("%1 could not be loaded: %2").arg(path, systemMessage(GetLastError()));
        return nullptr;
    }
    const char *missing = nullptr;
    api->resolve(api->createAdapter, wg_export::kCreateAdapter, &missing);
    api->resolve(api->openAdapter, wg_export::kOpenAdapter, &missing);
    api->resolve(api->closeAdapter, wg_export::kCloseAdapter, &missing);
    api->resolve(api->getAdapterLuid, wg_export::kGetAdapterLuid, &missing);
    api->resolve(api->getRunningDriverVersion, wg_export::kGetRunningDriverVersion, &missing);
    api->resolve(api->deleteDriver, wg_export::kDeleteDriver, &missing);
    api->resolve(api->setLogger, wg_export::kSetLogger, &missing);
    api->resolve(api->setAdapterLogging, wg_export::kSetAdapterLogging, &missing);
    api->resolve(api->setAdapterState, wg_export::kSetAdapterState, &missing);
    api->resolve(api->getAdapterState, wg_export::kGetAdapterState, &missing);
    api->resolve(api->setConfiguration, wg_export::kSetConfiguration, &missing);
    api->resolve(api->getConfiguration, wg_export::kGetConfiguration, &missing);
    // Returning here destroys `api`, which unloads the DLL again. The logger is not installed yet,
    // so there is nothing else to undo.
    if (missing) {
        *whyNot = QStringLiteral("%1 is no WireGuard engine: it lacks %2.").arg(path, QString::fromLatin1(missing));
        return nullptr;
    }
    api->setLogger(&logLine);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<WireGuardEngine>(new WireGuardEngine(std::move(api)));
}

WireGuardEngine::WireGuardEngine(std::unique_ptr<Api> api) : m_api(std::move(api)) { }

// The order matters: the adapter is closed while logLine still receives messages, then the logger
// is taken out, and only after this body does m_api's destruction unload the DLL.
WireGuardEngine::~WireGuardEngine()
{
    close();
    m_api->setLogger(nullptr);
}

bool WireGuardEngine::openOrCreate(const QString &name, QString *whyNot)
{
    // One engine holds one adapter: asking for another name is refused, and the held one stays as
    // it is until close().
    if (m_adapter) {
        if (name == m_name)
            return true;
        *whyNot = QStringLiteral("The engine holds the adapter %1 already.").arg(m_name);
        return false;
    }
    // Any failure to open leads on to creating; only the reason of a failed creation reaches the
    // caller.
    if (open(name))
        return true;
    const std::wstring wideName = name.toStdWString();
    const std::wstring tunnelType = QString::fromLatin1(kTunnelType).toStdWString();
    const WgGuid guid = adapterGuid();
    WIREGUARD_ADAPTER_HANDLE adapter = m_api->createAdapter(wideName.c_str(), tunnelType.c_str(), &guid);
    if (!adapter) {
        *whyNot = QStringLiteral("The adapter %1 could not be made: %2").arg(name, systemMessage(GetLastError()));
        return false;
    }
    m_adapter = adapter;
    m_name = name;
    m_api->setAdapterLogging(adapter, WIREGUARD_ADAPTER_LOG_ON);
    return true;
}

// Gives no reason on failure. While an adapter is held this only compares names, without asking
// the system or replacing the held one.
bool WireGuardEngine::open(const QString &name)
{
    if (m_adapter)
        return name == m_name;
    const std::wstring wideName = name.toStdWString();
    WIREGUARD_ADAPTER_HANDLE adapter = m_api->openAdapter(wideName.c_str());
    if (!adapter)
        return false;
    m_adapter = adapter;
    m_name = name;
    m_api->setAdapterLogging(adapter, WIREGUARD_ADAPTER_LOG_ON);
    return true;
}

bool WireGuardEngine::configure(const QByteArray &packed, QString *whyNot)
{
    if (!m_adapter) {
        *whyNot = QStringLiteral("The engine has no adapter to configure.");
        return false;
    }
    // The engine reads a WIREGUARD_INTERFACE header at the start, so a shorter buffer, an empty
    // one included, is turned away before the cast below.
    if (qsizetype(packed.size()) < qsizetype(sizeof(WIREGUARD_INTERFACE))) {
        *whyNot = QStringLiteral("The configuration could not be put in the engine's form.");
        return false;
    }
    // Aligned as the engine's structs are: a QByteArray's data need not be.
    std::vector<std::uint64_t> aligned((std::size_t(packed.size()) + 7) / 8);
    // The vector is rounded up to whole 8-byte words, so 81 bytes take 11 words, or 88 bytes; the
    // engine is still told 81, and the zeroed padding is not part of the configuration.
    std::memcpy(aligned.data(), packed.constData(), std::size_t(packed.size()));
    if (!m_api->setConfiguration(handle(m_adapter), reinterpret_cast<const WIREGUARD_INTERFACE *>(aligned.data()),
                                 std::uint32_t(packed.size()))) {
        *whyNot = QStringLiteral("The engine refused the configuration: %1").arg(systemMessage(GetLastError()));
        return false;
    }
    return true;
}

bool WireGuardEngine::setUp(bool up, QString *whyNot)
{
    if (!m_adapter) {
        *whyNot = QStringLiteral("The engine has no adapter.");
        return false;
    }
    if (!m_api->setAdapterState(handle(m_adapter), up ? WIREGUARD_ADAPTER_STATE_UP : WIREGUARD_ADAPTER_STATE_DOWN)) {
        *whyNot = QStringLiteral("The adapter %1 could not be brought %2: %3")
                          .arg(m_name, up ? u"up"_qs : u"down"_qs, systemMessage(GetLastError()));
        return false;
    }
    return true;
}

std::optional<QList<PeerState>> WireGuardEngine::readPeers() const
{
    if (!m_adapter)
        return std::nullopt;
    // The first guess, 512 words; a larger configuration costs another round.
    std::uint32_t size = 4096;
    // Grown to what the engine asks for; a few rounds, as peers may come in between.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<std::uint64_t> buffer((size + 7) / 8);
        // Goes in as the buffer's capacity and comes back as the size used or needed, so it is set
        // afresh each round while `size` keeps the capacity.
        std::uint32_t bytes = size;
        if (m_api->getConfiguration(handle(m_adapter), reinterpret_cast<WIREGUARD_INTERFACE *>(buffer.data()), &bytes))
            return unpackPeers(QByteArrayView(reinterpret_cast<const char *>(buffer.data()), std::min(bytes, size)));
        // Another round makes sense only if the buffer was too small and the engine names a larger
        // size within the limit. If 4096 bytes were offered and 6000 are wanted, the next round
        // has 750 words; an answer of 4096 or less would gain nothing and ends it.
        if (GetLastError() != ERROR_MORE_DATA || bytes <= size || bytes > kMaxConfigurationBytes)
            return std::nullopt;
        size = bytes;
    }
    return std::nullopt;
}

quint64 WireGuardEngine::luid() const
{
    if (!m_adapter)
        return 0;
    WgNetLuid luid{};
    m_api->getAdapterLuid(handle(m_adapter), &luid);
    return luid.value;
}

bool WireGuardEngine::adapterExists(const QString &name) const
{
    // The held adapter is answered for without a system lookup.
    if (m_adapter && name == m_name)
        return true;
    return interfaceLuid(name).has_value();
}

// Can be called repeatedly: without an adapter it does nothing. Clearing the handle is what keeps
// the destructor from closing it a second time.
void WireGuardEngine::close()
{
    if (!m_adapter)
        return;
    m_api->closeAdapter(handle(m_adapter));
    m_adapter = nullptr;
    m_name.clear();
}

bool WireGuardEngine::isOpen() const
{
    return m_adapter != nullptr;
}

} // namespace tirvo::tunneld::win
