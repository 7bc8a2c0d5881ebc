#pragma once

#include "tunneld/core/tunnel_platform.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace tirvo::tunneld::win {

// What the service changes on an interface through IP Helper: addresses, routes, the MTU and
// name servers, each named by the interface's LUID. Every change has its undoing beside it
// (addAddress and removeAddress, addRoute and removeRoute, setDns and clearDns), taking the
// same values, so that what the service records of a change is enough to undo it. A change
// that fails returns false with the reason, which never quotes the value it was given.
//
// IP Helper's functions are looked up in iphlpapi.dll when first needed rather than imported:
// a Windows (or Wine) that lacks one fails that one call, with its name, instead of the whole
// service failing to start.

// `prefix`: "10.8.0.2/32", "fd00::2/128"; a bare address gets its host length. `existed`: set
// when the address was on the interface already (then nothing was made, nothing to undo).
bool addAddress(quint64 luid, const QString &prefix, QString *whyNot, bool *existed = nullptr);
// True when the address is gone, also when it was not there.
bool removeAddress(quint64 luid, const QString &prefix);

// `nextHop` empty: on the link. `existed` as for addAddress.
bool addRoute(quint64 luid, const QString &prefix, const QString &nextHop, quint32 metric, QString *whyNot,
              bool *existed = nullptr);
bool removeRoute(quint64 luid, const QString &prefix, const QString &nextHop);

// The way the machine would send a packet to `host` now (GetBestRoute2), the interface's alias
// as `dev`; `luidOut`, when given, gets that interface's LUID. Nothing when there is no way.
std::optional<NetworkPath> bestRoute(const QHostAddress &host, quint64 *luidOut = nullptr);

// The interface's MTU for IPv4 and, where it has IPv6 and the MTU is one IPv6 allows, IPv6.
bool setMtu(quint64 luid, int mtu, QString *whyNot);

// The interface's own name servers (IPv4 and IPv6, each family its own list) and its search
// domains, through SetInterfaceDnsSettings (Windows 10 2004 and later); on an older Windows,
// the interface's values in the registry (Tcpip and Tcpip6 Parameters\Interfaces\{GUID}).
bool setDns(quint64 luid, const QStringList &servers, const QStringList &searchDomains, QString *whyNot);
// Takes the interface's own name servers and search domains away again.
bool clearDns(quint64 luid);

bool interfaceExists(quint64 luid);
// The interface of that alias (the name Windows shows, an adapter's name when it was made);
// nothing when there is none.
std::optional<quint64> interfaceLuid(const QString &alias);
// The interface's alias; empty when there is no such interface.
QString interfaceAlias(quint64 luid);

// An export of a DLL of the system folder (never one found elsewhere on the search path),
// null when it lacks that export: what the service calls of the newer parts of Windows, and
// of what Wine does not have, is looked up here.
using SystemFunction = void (*)();
SystemFunction systemExport(const wchar_t *dll, const char *name);
template <typename Function>
Function *systemFunction(const wchar_t *dll, const char *name)
{
    return reinterpret_cast<Function *>(systemExport(dll, name));
}

// Windows' text for a system error code, with the code: "Element not found. (1168)".
QString systemMessage(unsigned long code);

} // namespace tirvo::tunneld::win
