/*
 * Puts sets of persistent filters into the Windows Filtering Platform and takes them out again,
 * one sublayer for the kill switch and one for the guards, both under one provider. Every change
 * runs through an Engine: open, begin, edit, commit, and any return before the commit rolls the
 * whole change back. Nothing about the filters is kept in memory; they are found again by sublayer
 * key, so a restarted service can count, replace or remove what an earlier run left. WfpKillSwitch
 * also keeps a file with the boot id beside its filters, while WfpGuards relies on the engine
 * alone.
 */
#include "tunneld/windows/wfp_filters.h"

#include "tunneld/windows/ip_helper.h"
#include "tunneld/windows/windows_platform.h"

#include <QFile>
#include <QHostAddress>
#include <QSaveFile>

#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tirvo::tunneld::win {

namespace {

// The layers and conditions, as fwpmu.h documents their keys; mingw-w64's header declares
// the functions and structures but not these.
constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerRecvAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionLocalInterface = {0x4cd62a49, 0x59c3, 0x4969,
                                           {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

constexpr UINT32 kFilterFlagPersistent = 0x00000001;     // FWPM_FILTER_FLAG_PERSISTENT
constexpr UINT32 kFilterFlagClearActionRight = 0x00000008; // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
constexpr UINT32 kProviderFlagPersistent = 0x00000001;   // FWPM_PROVIDER_FLAG_PERSISTENT
// Persistent objects outlive both the filtering engine's restart and the machine's. Provider,
// sublayer and filter all carry the flag, because the engine refuses a persistent object that
// refers to one that is not.
constexpr UINT16 kSublayerFlagPersistent = 0x0001;       // FWPM_SUBLAYER_FLAG_PERSISTENT
constexpr UINT32 kRpcAuthnWinNt = 10;                    // RPC_C_AUTHN_WINNT
constexpr UINT32 kFlagIsLoopback = 0x00000001;           // FWP_CONDITION_FLAG_IS_LOOPBACK

// The service's own keys, made once for it and never changed: what it finds its filters by
// after a restart.
constexpr GUID kProvider = {0x78fe8d3b, 0x7497, 0x4c92, {0xbf, 0xe4, 0x59, 0xab, 0x9e, 0xeb, 0x96, 0x91}};
constexpr GUID kKillSwitchSublayer = {0xbef44859, 0xe3df, 0x49cc, {0xa9, 0x30, 0x6e, 0xaa, 0x90, 0x21, 0x40, 0x70}};
// Two sublayers let either set be replaced or lifted without touching the other. Changing a key
// would orphan the filters already stored under the old one, since that key is how they are found.
constexpr GUID kGuardsSublayer = {0x58e167b2, 0x83e2, 0x4e72, {0xb4, 0x7b, 0x9f, 0x92, 0x61, 0x72, 0xd4, 0x57}};

// Returns a reference to a constant that lives as long as the program, so callers may pass its
// address straight to the engine.
const GUID &keyOf(WfpSublayer sublayer)
{
    return sublayer == WfpSublayer::KillSwitch ? kKillSwitchSublayer : kGuardsSublayer;
}

// Lets removeFilters ask whether the provider is still needed by the sublayer it is not removing.
WfpSublayer otherThan(WfpSublayer sublayer)
{
    return sublayer == WfpSublayer::KillSwitch ? WfpSublayer::Guards : WfpSublayer::KillSwitch;
}

// ConnectV4 leaves the switch for the last return, so every path returns a key, and with no
// default the compiler can warn when a new layer is not handled.
const GUID &layerKey(FilterRule::Layer layer)
{
    switch (layer) {
    case FilterRule::Layer::ConnectV4:
        break;
    case FilterRule::Layer::ConnectV6:
        return kLayerConnectV6;
    case FilterRule::Layer::RecvAcceptV4:
        return kLayerRecvAcceptV4;
    case FilterRule::Layer::RecvAcceptV6:
        return kLayerRecvAcceptV6;
    }
    return kLayerConnectV4;
}

// The result is false in every case, so that a bool caller can record the error and leave in one
// statement; callers that return an optional ignore it and return nullopt. A null error is allowed
// and records nothing.
bool failed(WfpError *error, const char *call, DWORD status)
{
    if (error) {
        error->call = QString::fromLatin1(call);
        error->status = status;
    }
    return false;
}

// One session with the filtering engine: not dynamic, so that what it adds stays after it.
class Engine
{
public:
    Engine() = default;
    // A copy would close the same handle a second time.
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    // This is the rollback for every early return: a transaction begun and not committed is
    // aborted, and only then is the session closed.
    ~Engine()
    {
        if (m_inTransaction)
            ::FwpmTransactionAbort0(m_handle);
        if (m_handle)
            ::FwpmEngineClose0(m_handle);
    }

    bool open(WfpError *error)
    {
        FWPM_SESSION0 session;
        // Zeroed flags are what make the session non-dynamic. In a dynamic one the engine would
        // delete the added objects as soon as the handle closed.
        std::memset(&session, 0, sizeof session);
        std::wstring name = L"TIRVO VPN";
        session.displayData.name = name.data();
        session.txnWaitTimeoutInMSec = 10000; // another's transaction may hold the engine a moment
        const DWORD status = ::FwpmEngineOpen0(nullptr, kRpcAuthnWinNt, nullptr, &session, &m_handle);
        if (status != ERROR_SUCCESS) {
            // Keeps the destructor from closing a session that never opened.
            m_handle = nullptr;
            return failed(error, "FwpmEngineOpen0", status);
        }
        return true;
    }

    bool begin(WfpError *error)
    {
        const DWORD status = ::FwpmTransactionBegin0(m_handle, 0);
        if (status != ERROR_SUCCESS)
            return failed(error, "FwpmTransactionBegin0", status);
        // Set only after the engine agreed, so that the destructor never aborts a transaction that
        // did not begin.
        m_inTransaction = true;
        return true;
    }

    bool commit(WfpError *error)
    {
        const DWORD status = ::FwpmTransactionCommit0(m_handle);
        if (status != ERROR_SUCCESS)
            return failed(error, "FwpmTransactionCommit0", status); // the destructor aborts it
        m_inTransaction = false;
        return true;
    }

    HANDLE handle() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
    bool m_inTransaction = false;
};

// The ids of every filter in the sublayer. The engine gives no way to ask for one sublayer's,
// so all are read and ours picked out.
std::optional<std::vector<UINT64>> filtersOf(const Engine &engine, WfpSublayer sublayer, WfpError *error)
{
    HANDLE enumeration = nullptr;
    DWORD status = ::FwpmFilterCreateEnumHandle0(engine.handle(), nullptr, &enumeration);
    if (status != ERROR_SUCCESS) {
        failed(error, "FwpmFilterCreateEnumHandle0", status);
        return std::nullopt;
    }
    std::vector<UINT64> ids;
    // The size asked for at each call, not a limit on the total; the loop goes on until a batch
    // comes back short.
    constexpr UINT32 kBatch = 256;
    for (;;) {
        FWPM_FILTER0 **entries = nullptr;
        UINT32 count = 0;
        status = ::FwpmFilterEnum0(engine.handle(), enumeration, kBatch, &entries, &count);
        if (status != ERROR_SUCCESS)
            break;
        for (UINT32 i = 0; i < count; ++i) {
            // Matched by sublayer alone, not by provider: whatever sits in the sublayer is
            // counted, and deleted with it.
            if (IsEqualGUID(entries[i]->subLayerKey, keyOf(sublayer)))
                ids.push_back(entries[i]->filterId);
        }
        // Each batch is the engine's memory and is freed here; the ids were copied out above.
        if (entries)
            ::FwpmFreeMemory0(reinterpret_cast<void **>(&entries));
        // A short batch is the last. With 600 filters the calls give 256, 256 and 88; with exactly
        // 512 a third call gives 0 and ends the loop.
        if (count < kBatch)
            break;
    }
    ::FwpmFilterDestroyEnumHandle0(engine.handle(), enumeration);
    // Looked at only after the enumeration handle is released, so that both outcomes release it.
    // Ids gathered before a failure are dropped: a partial list would pass for the whole.
    if (status != ERROR_SUCCESS) {
        failed(error, "FwpmFilterEnum0", status);
        return std::nullopt;
    }
    return ids;
}

// Whether the engine has the object: nothing when it cannot say.
std::optional<bool> hasSublayer(const Engine &engine, const GUID &key, WfpError *error)
{
    FWPM_SUBLAYER0 *found = nullptr;
    const DWORD status = ::FwpmSubLayerGetByKey0(engine.handle(), &key, &found);
    if (status == ERROR_SUCCESS) {
        ::FwpmFreeMemory0(reinterpret_cast<void **>(&found));
        return true;
    }
    // Not found is an answer, not an error; any other status means the question stays open, and
    // callers must stop rather than take it for absence.
    if (status == DWORD(FWP_E_SUBLAYER_NOT_FOUND))
        return false;
    failed(error, "FwpmSubLayerGetByKey0", status);
    return std::nullopt;
}

// Answers in three ways as hasSublayer does: there, not there, or unknown with the error filled
// in.
std::optional<bool> hasProvider(const Engine &engine, WfpError *error)
{
    FWPM_PROVIDER0 *found = nullptr;
    const DWORD status = ::FwpmProviderGetByKey0(engine.handle(), &kProvider, &found);
    if (status == ERROR_SUCCESS) {
        ::FwpmFreeMemory0(reinterpret_cast<void **>(&found));
        return true;
    }
    if (status == DWORD(FWP_E_PROVIDER_NOT_FOUND))
        return false;
    failed(error, "FwpmProviderGetByKey0", status);
    return std::nullopt;
}

// The provider and the sublayer, made where they are not: asked first, since a failed add
// inside a transaction is no answer to build on.
bool ensureObjects(const Engine &engine, WfpSublayer sublayer, WfpError *error)
{
    // The provider comes first because the sublayer made below refers to it by key.
    const std::optional<bool> provider = hasProvider(engine, error);
    if (!provider)
        return false;
    if (!*provider) {
        FWPM_PROVIDER0 made;
        std::memset(&made, 0, sizeof made);
        // The structure holds bare pointers into these strings, so they must stay in scope until
        // the add returns.
        std::wstring name = L"TIRVO VPN";
        std::wstring description = L"The TIRVO VPN tunnel service's filters";
        made.providerKey = kProvider;
        made.displayData.name = name.data();
        made.displayData.description = description.data();
        made.flags = kProviderFlagPersistent;
        const DWORD status = ::FwpmProviderAdd0(engine.handle(), &made, nullptr);
        if (status != ERROR_SUCCESS)
            return failed(error, "FwpmProviderAdd0", status);
    }
    const std::optional<bool> present = hasSublayer(engine, keyOf(sublayer), error);
    if (!present)
        return false;
    if (!*present) {
        FWPM_SUBLAYER0 made;
        std::memset(&made, 0, sizeof made);
        std::wstring name = sublayer == WfpSublayer::KillSwitch ? L"TIRVO VPN kill switch" : L"TIRVO VPN tunnel guards";
        made.subLayerKey = keyOf(sublayer);
        made.displayData.name = name.data();
        made.flags = kSublayerFlagPersistent;
        made.providerKey = const_cast<GUID *>(&kProvider);
        // Weighed before the machine's own firewall's sublayers.
        made.weight = sublayer == WfpSublayer::KillSwitch ? 0xfffe : 0xfffd;
        const DWORD status = ::FwpmSubLayerAdd0(engine.handle(), &made, nullptr);
        if (status != ERROR_SUCCESS)
            return failed(error, "FwpmSubLayerAdd0", status);
    }
    return true;
}

// All ids are read before the first delete, so the enumeration is not walking a list that changes
// under it. The sublayer itself stays.
bool deleteFilters(const Engine &engine, WfpSublayer sublayer, WfpError *error)
{
    const std::optional<std::vector<UINT64>> ids = filtersOf(engine, sublayer, error);
    if (!ids)
        return false;
    for (const UINT64 id : *ids) {
        const DWORD status = ::FwpmFilterDeleteById0(engine.handle(), id);
        // A filter already gone is what was wanted, so it does not fail the rest.
        if (status != ERROR_SUCCESS && status != DWORD(FWP_E_FILTER_NOT_FOUND))
            return failed(error, "FwpmFilterDeleteById0", status);
    }
    return true;
}

// Turns one rule into one filter. Each field the rule sets adds one condition, and a filter
// matches only when all of its conditions do; a field left unset does not narrow it.
bool addFilter(const Engine &engine, WfpSublayer sublayer, const FilterRule &rule, WfpError *error)
{
    // What the conditions point at lives until the call returns.
    FWPM_FILTER_CONDITION0 conditions[5];
    std::memset(conditions, 0, sizeof conditions);
    UINT32 count = 0;
    // The engine takes a 64-bit value by pointer, hence a local that outlives the condition's
    // block. The 0 is never used: without a LUID no condition points here.
    UINT64 luid = rule.interfaceLuid.value_or(0);
    FWP_V4_ADDR_AND_MASK v4{};
    FWP_V6_ADDR_AND_MASK v6{};
    if (rule.interfaceLuid) {
        FWPM_FILTER_CONDITION0 &condition = conditions[count++];
        condition.fieldKey = kConditionLocalInterface;
        condition.matchType = FWP_MATCH_EQUAL;
        condition.conditionValue.type = FWP_UINT64;
        condition.conditionValue.uint64 = &luid;
    }
    if (rule.loopback) {
        FWPM_FILTER_CONDITION0 &condition = conditions[count++];
        condition.fieldKey = kConditionFlags;
        // Needs the loopback bit set, whatever other flags the connection carries; an equality
        // match would fail as soon as another flag was present.
        condition.matchType = FWP_MATCH_FLAGS_ALL_SET;
        condition.conditionValue.type = FWP_UINT32;
        condition.conditionValue.uint32 = kFlagIsLoopback;
    }
    if (!rule.remotePrefix.isEmpty()) {
        const auto [network, length] = QHostAddress::parseSubnet(rule.remotePrefix);
        // parseSubnet gives a null address and length -1 for text it cannot read. The family must
        // also fit the rule's layer: an IPv4 prefix in an IPv6 rule is refused here, before the
        // engine sees it.
        if (network.isNull() || length < 0 || (network.protocol() == QAbstractSocket::IPv6Protocol) != rule.isV6())
            return failed(error, "FwpmFilterAdd0", ERROR_INVALID_PARAMETER);
        FWPM_FILTER_CONDITION0 &condition = conditions[count++];
        condition.fieldKey = kConditionRemoteAddress;
        condition.matchType = FWP_MATCH_EQUAL;
        if (rule.isV6()) {
            const Q_IPV6ADDR bytes = network.toIPv6Address();
            std::memcpy(v6.addr, bytes.c, sizeof v6.addr);
            v6.prefixLength = UINT8(length);
            condition.conditionValue.type = FWP_V6_ADDR_MASK;
            condition.conditionValue.v6AddrMask = &v6;
        } else {
            // Host order, as the engine takes IPv4 addresses.
            v4.addr = network.toIPv4Address();
            // Length 24 shifts by 8 and gives 0xffffff00; length 32 shifts by 0 and keeps every
            // bit. Length 0 is set apart because shifting a 32-bit value by 32 is undefined in
            // C++.
            v4.mask = length == 0 ? 0 : ~UINT32(0) << (32 - length);
            condition.conditionValue.type = FWP_V4_ADDR_MASK;
            condition.conditionValue.v4AddrMask = &v4;
        }
    }
    if (rule.protocol) {
        FWPM_FILTER_CONDITION0 &condition = conditions[count++];
        condition.fieldKey = kConditionProtocol;
        condition.matchType = FWP_MATCH_EQUAL;
        condition.conditionValue.type = FWP_UINT8;
        condition.conditionValue.uint8 = *rule.protocol;
    }
    if (rule.remotePort) {
        FWPM_FILTER_CONDITION0 &condition = conditions[count++];
        condition.fieldKey = kConditionRemotePort;
        condition.matchType = FWP_MATCH_EQUAL;
        condition.conditionValue.type = FWP_UINT16;
        condition.conditionValue.uint16 = *rule.remotePort;
    }

    FWPM_FILTER0 filter;
    std::memset(&filter, 0, sizeof filter);
    std::wstring name = rule.name.toStdWString();
    filter.displayData.name = name.data();
    // A block is final: no sublayer weighed after ours lets through what it holds back.
    filter.flags = kFilterFlagPersistent | (rule.action == FilterRule::Action::Block ? kFilterFlagClearActionRight : 0);
    filter.providerKey = const_cast<GUID *>(&kProvider);
    filter.layerKey = layerKey(rule.layer);
    filter.subLayerKey = keyOf(sublayer);
    // Given as FWP_UINT8, the weight picks one of the engine's ranges, 0 to 15, and the engine
    // orders filters within a range by their conditions. It ranks filters only inside their own
    // sublayer.
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = rule.weight;
    filter.numFilterConditions = count;
    // With no conditions the filter matches everything at its layer, which is how a rule with no
    // fields set becomes a catch-all.
    filter.filterCondition = count ? conditions : nullptr;
    filter.action.type = rule.action == FilterRule::Action::Block ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
    // The id is not kept: filtersOf finds it again by sublayer when the filter has to go.
    UINT64 id = 0;
    const DWORD status = ::FwpmFilterAdd0(engine.handle(), &filter, nullptr, &id);
    if (status != ERROR_SUCCESS)
        return failed(error, "FwpmFilterAdd0", status);
    return true;
}

} // namespace

// Tells an engine that does not offer these calls at all from one that refused this request.
bool WfpError::notImplemented() const
{
    // Wine's engine answers every session with RPC_S_CANNOT_SUPPORT.
    return status == ERROR_CALL_NOT_IMPLEMENTED || status == ERROR_NOT_SUPPORTED || status == RPC_S_CANNOT_SUPPORT
            || status == DWORD(E_NOTIMPL);
}

QString WfpError::text() const
{
    return call + u": "_qs + systemMessage(status);
}

// Replaces the sublayer's whole set in one transaction: objects ensured, old filters deleted, new
// ones added, then committed. The engine switches from the old set to the new at the commit, with
// no moment between them without filters. An empty list leaves an empty sublayer behind.
bool applyFilters(WfpSublayer sublayer, const QList<FilterRule> &rules, WfpError *error)
{
    Engine engine;
    // The order matters and || keeps it: each step needs the one before, and the first failure
    // leaves the error it recorded.
    if (!engine.open(error) || !engine.begin(error) || !ensureObjects(engine, sublayer, error)
        || !deleteFilters(engine, sublayer, error))
        return false;
    for (const FilterRule &rule : rules) {
        if (!addFilter(engine, sublayer, rule, error))
            return false;
    }
    return engine.commit(error);
}

// Succeeds when there is nothing to remove, so it can be called again or without an earlier apply.
bool removeFilters(WfpSublayer sublayer, WfpError *error)
{
    Engine engine;
    if (!engine.open(error) || !engine.begin(error))
        return false;
    const std::optional<bool> present = hasSublayer(engine, keyOf(sublayer), error);
    if (!present)
        return false;
    if (*present) {
        // Filters go first, as the engine will not delete a sublayer that still holds some.
        if (!deleteFilters(engine, sublayer, error))
            return false;
        const DWORD status = ::FwpmSubLayerDeleteByKey0(engine.handle(), &keyOf(sublayer));
        if (status != ERROR_SUCCESS && status != DWORD(FWP_E_SUBLAYER_NOT_FOUND))
            return failed(error, "FwpmSubLayerDeleteByKey0", status);
    }
    // The provider goes with the last of the service's sublayers.
    const std::optional<bool> other = hasSublayer(engine, keyOf(otherThan(sublayer)), error);
    if (!other)
        return false;
    // Lifting the kill switch while the guards' sublayer stands keeps the provider, which that
    // sublayer still refers to; lifting the guards afterwards removes it.
    if (!*other) {
        const std::optional<bool> provider = hasProvider(engine, error);
        if (!provider)
            return false;
        if (*provider) {
            const DWORD status = ::FwpmProviderDeleteByKey0(engine.handle(), &kProvider);
            if (status != ERROR_SUCCESS && status != DWORD(FWP_E_PROVIDER_NOT_FOUND))
                return failed(error, "FwpmProviderDeleteByKey0", status);
        }
    }
    return engine.commit(error);
}

// Only reads, so it needs no transaction. A missing sublayer counts as 0, while nullopt means the
// engine could not be asked.
std::optional<int> filterCount(WfpSublayer sublayer, WfpError *error)
{
    Engine engine;
    if (!engine.open(error))
        return std::nullopt;
    const std::optional<std::vector<UINT64>> ids = filtersOf(engine, sublayer, error);
    if (!ids)
        return std::nullopt;
    return int(ids->size());
}

WfpKillSwitch::WfpKillSwitch(QString recordPath, QString adapterName)
    : m_recordPath(std::move(recordPath)), m_adapterName(std::move(adapterName))
{
}

bool WfpKillSwitch::apply(const KillSwitchSpec &spec, QString *whyNot)
{
    WfpError error;
    // Counted before the change, since afterwards new filters cannot be told from a set that was
    // already standing.
    const std::optional<int> before = filterCount(WfpSublayer::KillSwitch, &error);
    const QList<FilterRule> rules = killSwitchPlan(spec, interfaceLuid(m_adapterName));
    if (!applyFilters(WfpSublayer::KillSwitch, rules, &error)) {
        // Aborted: what stood before stands as it was.
        *whyNot = QStringLiteral("the kill switch could not be set: %1").arg(error.text());
        return false;
    }
    // Recorded once the filters are there: the record never names filters the service did not make.
    QSaveFile record(m_recordPath);
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves the former record whole. The trailing newline is trimmed again in recordedThisBoot.
    if (!record.open(QIODevice::WriteOnly) || record.write(bootId().toLatin1() + '\n') < 0 || !record.commit()) {
        // Filters made just now are taken away again rather than left unrecorded.
        if (before.value_or(0) == 0)
            removeFilters(WfpSublayer::KillSwitch, &error);
        *whyNot = QStringLiteral("the service cannot write its record of the kill switch");
        // If filters stood before, the new set stays in force even though the result is false;
        // only a count of 0, or one that could not be read, has them removed.
        return false;
    }
    return true;
}

// The record is deleted only after the filters are gone, so a failed lift leaves it beside the
// filters that still stand.
bool WfpKillSwitch::lift()
{
    WfpError error;
    if (!removeFilters(WfpSublayer::KillSwitch, &error)) {
        std::fprintf(stderr, "tirvo-tunnel-service: the kill switch could not be lifted: %s\n",
                     qPrintable(error.text()));
        return false;
    }
    QFile::remove(m_recordPath);
    return true;
}

// An engine that cannot be read gives false just as an empty sublayer does; the line on stderr is
// what tells the two apart.
bool WfpKillSwitch::present() const
{
    WfpError error;
    const std::optional<int> count = filterCount(WfpSublayer::KillSwitch, &error);
    if (!count)
        std::fprintf(stderr, "tirvo-tunnel-service: the kill switch's filters cannot be read: %s\n",
                     qPrintable(error.text()));
    return count.value_or(0) > 0;
}

// Speaks of the record only, not of the filters, which persist across boots and so may stand
// beside a record from an earlier one. A file that is missing or cannot be opened gives false.
bool WfpKillSwitch::recordedThisBoot() const
{
    QFile record(m_recordPath);
    if (!record.open(QIODevice::ReadOnly))
        return false;
    return isThisBoot(QString::fromLatin1(record.read(64)).trimmed());
}

// An empty list removes the sublayer, and the provider if nothing else uses it, instead of leaving
// an empty one. The caller's whyNot is written only on failure and must then point at a string.
bool WfpGuards::apply(const QList<FilterRule> &rules, QString *whyNot)
{
    WfpError error;
    if (rules.isEmpty() ? removeFilters(WfpSublayer::Guards, &error) : applyFilters(WfpSublayer::Guards, rules, &error))
        return true;
    *whyNot = QStringLiteral("name queries and IPv6 outside the tunnel could not be stopped: %1").arg(error.text());
    return false;
}

bool WfpGuards::lift()
{
    WfpError error;
    if (removeFilters(WfpSublayer::Guards, &error))
        return true;
    std::fprintf(stderr, "tirvo-tunnel-service: the tunnel's guards could not be lifted: %s\n",
                 qPrintable(error.text()));
    return false;
}

// Unlike the kill switch's check, a failed read is not logged and simply counts as no guards.
bool WfpGuards::present() const
{
    WfpError error;
    return filterCount(WfpSublayer::Guards, &error).value_or(0) > 0;
}

} // namespace tirvo::tunneld::win
