/*
 * Sets and undoes the addresses, routes, MTU and name servers of a Windows network interface, and
 * finds the route and interface that lead to a host. The system functions are looked up by name on
 * first use and kept in the table that api() hands out. An operation whose function is null fails
 * or, for name servers, writes the registry instead. Each add and its remove parse their text with
 * the same helpers, so that both name the same object. Adding what is already there and removing
 * what is gone count as success.
 */
#include "tunneld/windows/ip_helper.h"

#include <QtEndian>
#include <QUuid>

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>

namespace tirvo::tunneld::win {

namespace {

// SetInterfaceDnsSettings and its settings, as netioapi.h documents them (Windows 10 2004);
// mingw-w64's headers do not have them yet.
struct DnsInterfaceSettings
{
    // The struct goes to the system by pointer, so the order and types of its fields have to stay
    // as they are. Version tells the system which layout it is given.
    ULONG Version;
    // Says which of the fields below are to be applied; the ones it does not name are left as the
    // interface has them.
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingIpv6 = 0x0001;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
constexpr ULONG64 kDnsSettingSearchList = 0x0004;
using SetInterfaceDnsSettingsFunction = DWORD WINAPI(GUID, const DnsInterfaceSettings *);

// IP Helper's functions, looked up once. Wine 8 has none of those that change addresses,
// routes or interfaces: each is null there.
struct IpHelper
{
    template <typename Function>
    static Function *load(const char *name)
    {
        // Function comes from the header's own declaration through decltype, so a call is checked
        // by the compiler while the program still starts on a system that lacks the export. The
        // type and the name text have to be changed together.
        return systemFunction<Function>(L"iphlpapi.dll", name);
    }

    decltype(::InitializeUnicastIpAddressEntry) *initializeUnicast = load<decltype(::InitializeUnicastIpAddressEntry)>(
            "InitializeUnicastIpAddressEntry");
    decltype(::CreateUnicastIpAddressEntry) *createUnicast =
            load<decltype(::CreateUnicastIpAddressEntry)>("CreateUnicastIpAddressEntry");
    decltype(::DeleteUnicastIpAddressEntry) *deleteUnicast =
            load<decltype(::DeleteUnicastIpAddressEntry)>("DeleteUnicastIpAddressEntry");
    decltype(::InitializeIpForwardEntry) *initializeForward =
            load<decltype(::InitializeIpForwardEntry)>("InitializeIpForwardEntry");
    decltype(::CreateIpForwardEntry2) *createForward = load<decltype(::CreateIpForwardEntry2)>("CreateIpForwardEntry2");
    decltype(::DeleteIpForwardEntry2) *deleteForward = load<decltype(::DeleteIpForwardEntry2)>("DeleteIpForwardEntry2");
    decltype(::GetBestRoute2) *getBestRoute = load<decltype(::GetBestRoute2)>("GetBestRoute2");
    decltype(::InitializeIpInterfaceEntry) *initializeInterface =
            load<decltype(::InitializeIpInterfaceEntry)>("InitializeIpInterfaceEntry");
    decltype(::GetIpInterfaceEntry) *getInterface = load<decltype(::GetIpInterfaceEntry)>("GetIpInterfaceEntry");
    decltype(::SetIpInterfaceEntry) *setInterface = load<decltype(::SetIpInterfaceEntry)>("SetIpInterfaceEntry");
    decltype(::ConvertInterfaceLuidToGuid) *luidToGuid =
            load<decltype(::ConvertInterfaceLuidToGuid)>("ConvertInterfaceLuidToGuid");
    decltype(::ConvertInterfaceLuidToIndex) *luidToIndex =
            load<decltype(::ConvertInterfaceLuidToIndex)>("ConvertInterfaceLuidToIndex");
    decltype(::ConvertInterfaceLuidToAlias) *luidToAlias =
            load<decltype(::ConvertInterfaceLuidToAlias)>("ConvertInterfaceLuidToAlias");
    decltype(::ConvertInterfaceAliasToLuid) *aliasToLuid =
            load<decltype(::ConvertInterfaceAliasToLuid)>("ConvertInterfaceAliasToLuid");
    SetInterfaceDnsSettingsFunction *setDnsSettings = load<SetInterfaceDnsSettingsFunction>("SetInterfaceDnsSettings");
};

const IpHelper &api()
{
    // A static local is built once even when several threads arrive together, and it is const, so
    // later calls read it without a lock.
    static const IpHelper loaded;
    return loaded;
}

NET_LUID netLuid(quint64 value)
{
    NET_LUID luid;
    luid.Value = value;
    return luid;
}

// Returns false in every case, so that a caller can store the reason and leave in one statement;
// whyNot may be null.
bool fail(QString *whyNot, const QString &text)
{
    if (whyNot)
        *whyNot = text;
    return false;
}

QString lacks(const char *function)
{
    return QStringLiteral("this Windows has no %1").arg(QLatin1String(function));
}

SOCKADDR_INET sockaddrOf(const QHostAddress &address)
{
    SOCKADDR_INET made;
    std::memset(&made, 0, sizeof made);
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        made.Ipv6.sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&made.Ipv6.sin6_addr, bytes.c, sizeof bytes.c);
    } else {
        made.Ipv4.sin_family = AF_INET;
        made.Ipv4.sin_addr.S_un.S_addr = qToBigEndian<quint32>(address.toIPv4Address());
    }
    return made;
}

// A family that is neither IPv4 nor IPv6 gives a null address, which bestRoute takes to mean that
// the system named none.
QHostAddress addressOf(const SOCKADDR_INET &address)
{
    if (address.si_family == AF_INET6)
        return QHostAddress(reinterpret_cast<const quint8 *>(&address.Ipv6.sin6_addr));
    if (address.si_family == AF_INET)
        return QHostAddress(qFromBigEndian<quint32>(address.Ipv4.sin_addr.S_un.S_addr));
    return {};
}

// "10.8.0.2/32" → the address as written (not its network) and the length; a bare address
// gets its host length.
bool splitPrefix(const QString &prefix, QHostAddress *address, int *length)
{
    const qsizetype slash = prefix.indexOf(u'/');
    if (!address->setAddress(slash < 0 ? prefix : prefix.left(slash)))
        return false;
    const int hostLength = address->protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
    if (slash < 0) {
        *length = hostLength;
        return true;
    }
    bool ok = false;
    *length = prefix.mid(slash + 1).toInt(&ok);
    return ok && *length >= 0 && *length <= hostLength;
}

// A route's row: its destination the prefix's network, its next hop the gateway or, on the
// link, the family's unspecified address.
bool routeRow(quint64 luid, const QString &prefix, const QString &nextHop, MIB_IPFORWARD_ROW2 *row)
{
    const auto [network, length] = QHostAddress::parseSubnet(prefix);
    if (network.isNull() || length < 0)
        return false;
    const bool v6 = network.protocol() == QAbstractSocket::IPv6Protocol;
    QHostAddress gateway(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4);
    if (!nextHop.isEmpty()
        && (!gateway.setAddress(nextHop) || (gateway.protocol() == QAbstractSocket::IPv6Protocol) != v6))
        return false;
    // Called without a null check, so addRoute and removeRoute have to check the function before
    // they come here. It fills the whole row with defaults and therefore has to run before the
    // fields are set.
    api().initializeForward(row);
    row->InterfaceLuid.Value = luid;
    row->DestinationPrefix.Prefix = sockaddrOf(network);
    row->DestinationPrefix.PrefixLength = UINT8(length);
    row->NextHop = sockaddrOf(gateway);
    row->Protocol = RouteProtocolNetMgmt; // set by hand, as "route add" does
    return true;
}

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

// The interface's own values in the registry, where a Windows without SetInterfaceDnsSettings
// keeps them.
bool writeRegistry(const QString &key, const QList<QPair<QString, QString>> &values, QString *whyNot)
{
    // The key is opened and not created, so an interface without one is reported as an error.
    HKEY opened = nullptr;
    const std::wstring path = wide(key);
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &opened);
    if (status != ERROR_SUCCESS)
        return fail(whyNot,
                    QStringLiteral("the interface's name servers cannot be set: %1").arg(systemMessage(status)));
    // Stops at the first value that cannot be written; the ones before it stay written. The key is
    // closed before the status is looked at, so it is released on both ways out.
    for (const auto &[name, value] : values) {
        const std::wstring valueName = wide(name);
        const std::wstring data = wide(value);
        status = ::RegSetValueExW(opened, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                                  DWORD((data.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS)
            break;
    }
    ::RegCloseKey(opened);
    if (status != ERROR_SUCCESS)
        return fail(whyNot,
                    QStringLiteral("the interface's name servers cannot be set: %1").arg(systemMessage(status)));
    return true;
}

} // namespace

SystemFunction systemExport(const wchar_t *dll, const char *name)
{
    // Only from the system folder: a DLL of that name planted beside the service is never taken.
    HMODULE module = ::GetModuleHandleW(dll);
    // A module that the process has already loaded is taken as it is. One loaded here is not freed
    // again, because the returned pointers lead into it.
    if (!module)
        module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module)
        return nullptr;
    // A missing export comes out as a null pointer, which callers have to test before the call.
    return reinterpret_cast<SystemFunction>(reinterpret_cast<void *>(::GetProcAddress(module, name)));
}

QString systemMessage(unsigned long code)
{
    wchar_t *buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // buffer, hence the cast of a pointer to the pointer. Inserts are ignored because some
    // messages hold placeholders and no arguments are given for them.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                                  | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    // System messages end in a line break, which trimmed() takes off so that the text fits inside
    // a sentence. A code the system has no text for, or one that is only white space, ends as
    // "error" and its number.
    QString text = length && buffer ? QString::fromWCharArray(buffer, int(length)).trimmed() : QString();
    if (buffer)
        ::LocalFree(buffer);
    if (text.isEmpty())
        return QStringLiteral("error %1").arg(code);
    return QStringLiteral("%1 (%2)").arg(text).arg(code);
}

bool addAddress(quint64 luid, const QString &prefix, QString *whyNot, bool *existed)
{
    // Cleared before anything can fail, so the caller never reads an old value.
    if (existed)
        *existed = false;
    const IpHelper &ip = api();
    if (!ip.initializeUnicast || !ip.createUnicast)
        return fail(whyNot,
                    QStringLiteral("the tunnel's address cannot be set: %1").arg(lacks("CreateUnicastIpAddressEntry")));
    QHostAddress address;
    int length = 0;
    if (!splitPrefix(prefix, &address, &length))
        return fail(whyNot, QStringLiteral("the tunnel's address is not an address"));
    MIB_UNICASTIPADDRESS_ROW row;
    ip.initializeUnicast(&row);
    row.InterfaceLuid.Value = luid;
    row.Address = sockaddrOf(address);
    row.OnLinkPrefixLength = UINT8(length);
    row.DadState = IpDadStatePreferred; // the tunnel has no neighbours to ask first
    const DWORD status = ip.createUnicast(&row);
    // An address that is already there serves as well as a new one. existed lets the caller tell
    // it from one made here, and so decide whether it is its own to remove.
    if (status == ERROR_OBJECT_ALREADY_EXISTS) {
        if (existed)
            *existed = true;
        return true;
    }
    if (status != NO_ERROR)
        return fail(whyNot, QStringLiteral("the tunnel's address could not be set: %1").arg(systemMessage(status)));
    return true;
}

// Builds the row as addAddress does, so it has to be given the same LUID and prefix. An address
// that is already gone counts as removed, which lets an undo be repeated; false also covers a
// missing function and text that does not parse.
bool removeAddress(quint64 luid, const QString &prefix)
{
    const IpHelper &ip = api();
    QHostAddress address;
    int length = 0;
    if (!ip.initializeUnicast || !ip.deleteUnicast || !splitPrefix(prefix, &address, &length))
        return false;
    MIB_UNICASTIPADDRESS_ROW row;
    ip.initializeUnicast(&row);
    row.InterfaceLuid.Value = luid;
    row.Address = sockaddrOf(address);
    row.OnLinkPrefixLength = UINT8(length);
    const DWORD status = ip.deleteUnicast(&row);
    return status == NO_ERROR || status == ERROR_NOT_FOUND;
}

bool addRoute(quint64 luid, const QString &prefix, const QString &nextHop, quint32 metric, QString *whyNot,
              bool *existed)
{
    if (existed)
        *existed = false;
    const IpHelper &ip = api();
    if (!ip.initializeForward || !ip.createForward)
        return fail(whyNot, QStringLiteral("a route cannot be set: %1").arg(lacks("CreateIpForwardEntry2")));
    MIB_IPFORWARD_ROW2 row;
    if (!routeRow(luid, prefix, nextHop, &row))
        return fail(whyNot, QStringLiteral("a route is not a prefix of one family with its gateway"));
    // Set after routeRow, which resets the row to defaults. Windows adds the interface's own
    // metric to this value when it compares routes.
    row.Metric = metric;
    const DWORD status = ip.createForward(&row);
    if (status == ERROR_OBJECT_ALREADY_EXISTS) {
        if (existed)
            *existed = true;
        return true;
    }
    if (status != NO_ERROR)
        return fail(whyNot, QStringLiteral("a route could not be set: %1").arg(systemMessage(status)));
    return true;
}

bool removeRoute(quint64 luid, const QString &prefix, const QString &nextHop)
{
    const IpHelper &ip = api();
    MIB_IPFORWARD_ROW2 row;
    // The order of the tests matters: routeRow calls initializeForward, so the pointer has to be
    // checked first. No metric is needed, because a route is found by its interface, destination
    // and next hop.
    if (!ip.initializeForward || !ip.deleteForward || !routeRow(luid, prefix, nextHop, &row))
        return false;
    const DWORD status = ip.deleteForward(&row);
    return status == NO_ERROR || status == ERROR_NOT_FOUND;
}

std::optional<NetworkPath> bestRoute(const QHostAddress &host, quint64 *luidOut)
{
    const IpHelper &ip = api();
    if (!ip.getBestRoute
        || (host.protocol() != QAbstractSocket::IPv4Protocol && host.protocol() != QAbstractSocket::IPv6Protocol))
        return std::nullopt;
    const SOCKADDR_INET destination = sockaddrOf(host);
    MIB_IPFORWARD_ROW2 best;
    SOCKADDR_INET source;
    std::memset(&best, 0, sizeof best);
    std::memset(&source, 0, sizeof source);
    // No interface and no source address are given, so the system chooses among all its routes as
    // it would for a new connection. While a tunnel's route covers the host, the answer is
    // therefore the tunnel itself.
    if (ip.getBestRoute(nullptr, 0, nullptr, &destination, 0, &best, &source) != NO_ERROR)
        return std::nullopt;
    NetworkPath path;
    const QHostAddress gateway = addressOf(best.NextHop);
    // An unspecified next hop: the host is on the link.
    if (!gateway.isNull() && gateway != QHostAddress::AnyIPv4 && gateway != QHostAddress::AnyIPv6)
        path.via = gateway.toString();
    // Left empty when the name cannot be read; luidOut still identifies the interface then.
    path.dev = interfaceAlias(best.InterfaceLuid.Value);
    const QHostAddress from = addressOf(source);
    if (!from.isNull())
        path.src = from.toString();
    // Written only once a route has been found; on failure the caller's value stays untouched.
    if (luidOut)
        *luidOut = best.InterfaceLuid.Value;
    return path;
}

bool setMtu(quint64 luid, int mtu, QString *whyNot)
{
    const IpHelper &ip = api();
    if (!ip.initializeInterface || !ip.getInterface || !ip.setInterface)
        return fail(whyNot, QStringLiteral("the tunnel's MTU cannot be set: %1").arg(lacks("SetIpInterfaceEntry")));
    for (const ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
        // IPv6 needs 1280 at least: below that the interface carries no IPv6 at all.
        if (family == AF_INET6 && mtu < 1280)
            continue;
        // Each family has a row and an MTU of its own. With an MTU of 1200 just IPv4's is changed;
        // with 1420 both are.
        MIB_IPINTERFACE_ROW row;
        ip.initializeInterface(&row);
        row.Family = family;
        row.InterfaceLuid.Value = luid;
        // The present row is read first and written back with the MTU changed, so that the
        // interface's other settings keep their values. A failed read skips the write and is
        // reported below with the same message.
        DWORD status = ip.getInterface(&row);
        if (status == ERROR_NOT_FOUND && family == AF_INET6)
            continue; // IPv6 is off on it
        if (status == NO_ERROR) {
            row.NlMtu = ULONG(mtu);
            // As documented: IPv4's row is refused unless its site prefix length is 0.
            if (family == AF_INET)
                row.SitePrefixLength = 0;
            status = ip.setInterface(&row);
        }
        // A failure for IPv6 leaves the MTU already set for IPv4 in place, so false does not mean
        // that nothing was changed.
        if (status != NO_ERROR)
            return fail(whyNot, QStringLiteral("the tunnel's MTU could not be set: %1").arg(systemMessage(status)));
    }
    return true;
}

bool setDns(quint64 luid, const QStringList &servers, const QStringList &searchDomains, QString *whyNot)
{
    const IpHelper &ip = api();
    GUID guid;
    const NET_LUID id = netLuid(luid);
    // A missing function is given an error code of its own, so that it and a failed conversion are
    // reported on one path. Both ways of setting name servers below know the interface by its GUID
    // and not by its LUID.
    const DWORD converted = ip.luidToGuid ? ip.luidToGuid(&id, &guid) : DWORD(ERROR_PROC_NOT_FOUND);
    if (converted != NO_ERROR)
        return fail(whyNot,
                    QStringLiteral("the tunnel's name servers cannot be set: %1").arg(systemMessage(converted)));
    QStringList servers4;
    QStringList servers6;
    for (const QString &server : servers)
        (QHostAddress(server).protocol() == QAbstractSocket::IPv6Protocol ? servers6 : servers4).append(server);
    const QString search = searchDomains.join(u',');

    if (ip.setDnsSettings) {
        // One call a family: the servers of one may not be given in the other's. The search
        // list is the interface's, given once with IPv4's.
        std::wstring names4 = wide(servers4.join(u','));
        std::wstring names6 = wide(servers6.join(u','));
        std::wstring searchList = wide(search);
        // The struct holds bare pointers into the strings above, so those have to live, unchanged,
        // until both calls have returned.
        DnsInterfaceSettings settings{};
        settings.Version = kDnsInterfaceSettingsVersion1;
        settings.Flags = kDnsSettingNameServer | kDnsSettingSearchList;
        settings.NameServer = names4.data();
        settings.SearchList = searchList.data();
        DWORD status = ip.setDnsSettings(guid, &settings);
        if (status == NO_ERROR) {
            // Runs even when there are no IPv6 servers, with an empty list that takes the place of
            // those set before; clearDns relies on this. If this second call fails, IPv4's servers
            // and the search list stay set.
            DnsInterfaceSettings settings6{};
            settings6.Version = kDnsInterfaceSettingsVersion1;
            settings6.Flags = kDnsSettingIpv6 | kDnsSettingNameServer;
            settings6.NameServer = names6.data();
            status = ip.setDnsSettings(guid, &settings6);
        }
        if (status != NO_ERROR)
            return fail(whyNot,
                        QStringLiteral("the tunnel's name servers could not be set: %1").arg(systemMessage(status)));
        return true;
    }

    // The interface's registry key is named by its GUID in braces, the form WithBraces gives.
    const QString adapterKey = QUuid(guid).toString(QUuid::WithBraces);
    if (!writeRegistry(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"_qs + adapterKey,
                       {{u"NameServer"_qs, servers4.join(u',')}, {u"SearchList"_qs, search}}, whyNot))
        return false;
    // A machine with IPv6 turned off has no such key: only IPv6 servers need it.
    QString ignored;
    // Without IPv6 servers the write is still tried, to empty an older list, but its failure
    // counts for nothing and its reason goes to ignored. With them, a failure is the caller's to
    // see, and the IPv4 values written before it remain.
    if (!writeRegistry(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\"_qs + adapterKey,
                       {{u"NameServer"_qs, servers6.join(u',')}}, servers6.isEmpty() ? &ignored : whyNot)
        && !servers6.isEmpty())
        return false;
    return true;
}

// Empties the server lists of both families and the search list through setDns. It gives false
// when the interface is already gone, since its LUID then has no GUID.
bool clearDns(quint64 luid)
{
    QString ignored;
    return setDns(luid, {}, {}, &ignored);
}

// An interface exists for this purpose when its LUID maps to an index other than 0. False also
// comes back where the system lacks the function, so it is not proof that the interface is gone.
bool interfaceExists(quint64 luid)
{
    NET_IFINDEX index = 0;
    const IpHelper &ip = api();
    const NET_LUID id = netLuid(luid);
    return ip.luidToIndex && ip.luidToIndex(&id, &index) == NO_ERROR && index != 0;
}

std::optional<quint64> interfaceLuid(const QString &alias)
{
    const IpHelper &ip = api();
    // An empty name is turned away before the system is asked. Nothing is returned for an unknown
    // alias as well, so a caller cannot tell it from a missing function.
    if (!ip.aliasToLuid || alias.isEmpty())
        return std::nullopt;
    const std::wstring name = wide(alias);
    NET_LUID luid;
    luid.Value = 0;
    if (ip.aliasToLuid(name.c_str(), &luid) != NO_ERROR)
        return std::nullopt;
    return quint64(luid.Value);
}

QString interfaceAlias(quint64 luid)
{
    const IpHelper &ip = api();
    // One element more than the longest name leaves room for the terminating null, and the size
    // passed below has to match the array's.
    wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    const NET_LUID id = netLuid(luid);
    if (!ip.luidToAlias || ip.luidToAlias(&id, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR)
        return {};
    return QString::fromWCharArray(alias);
}

} // namespace tirvo::tunneld::win
