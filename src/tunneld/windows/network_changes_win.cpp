/*
 * Turns IP Helper's route and interface notifications into queued calls of announced() on the
 * WindowsNetworkChanges object's own thread. start() registers both callbacks with the object as
 * their context, and stop() cancels whatever was registered. The callbacks touch no member
 * themselves, so the handles and the watching flag are left to start() and stop().
 */
#include "tunneld/windows/network_changes_win.h"

#include "tunneld/windows/ip_helper.h"

#include <QMetaObject>

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>


namespace tirvo::tunneld::win {

namespace {

// On the system's thread: only handed over. What changed is asked afresh once the burst has
// settled; a notification only says that something did.
void post(void *context)
{
    auto *changes = static_cast<WindowsNetworkChanges *>(context);
    // With `changes` as the context object, the queued call runs in that object's thread, and Qt
    // drops it if the object is destroyed first.
    QMetaObject::invokeMethod(changes, [changes] { changes->announced(); }, Qt::QueuedConnection);
}

void WINAPI routeChanged(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE)
{
    post(context);
}

void WINAPI interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE)
{
    post(context);
}

} // namespace

WindowsNetworkChanges::WindowsNetworkChanges(QObject *parent)
    : NetworkChanges(kSettleMs, kLongestWaitMs, parent)
{ }

WindowsNetworkChanges::~WindowsNetworkChanges()
{
    stop();
}

bool WindowsNetworkChanges::start()
{
    if (watching())
        return true;
    // Looked up rather than imported, as the rest of IP Helper is.
    auto *notifyRoutes = systemFunction<decltype(::NotifyRouteChange2)>(L"iphlpapi.dll", "NotifyRouteChange2");
    auto *notifyInterfaces =
            systemFunction<decltype(::NotifyIpInterfaceChange)>(L"iphlpapi.dll", "NotifyIpInterfaceChange");
    // Both are checked before either is used, so this failure leaves nothing to cancel.
    if (!notifyRoutes || !notifyInterfaces)
        return false;
    HANDLE routes = nullptr;
    HANDLE interfaces = nullptr;
    if (notifyRoutes(AF_UNSPEC, routeChanged, this, FALSE, &routes) != NO_ERROR)
        return false;
    // Stored before the second registration is tried: if that fails, stop() finds this handle and
    // cancels it.
    m_routes = routes;
    if (notifyInterfaces(AF_UNSPEC, interfaceChanged, this, FALSE, &interfaces) != NO_ERROR) {
        stop();
        return false;
    }
    m_interfaces = interfaces;
    m_watching = true;
    return true;
}

void WindowsNetworkChanges::stop()
{
    auto *cancel = systemFunction<decltype(::CancelMibChangeNotify2)>(L"iphlpapi.dll", "CancelMibChangeNotify2");
    // Nulling each handle means a repeated stop(), such as the destructor's, cancels nothing
    // twice.
    for (void **handle : {&m_routes, &m_interfaces}) {
        if (*handle && cancel)
            cancel(static_cast<HANDLE>(*handle));
        *handle = nullptr;
    }
    m_watching = false;
    forgetBurst();
}

} // namespace tirvo::tunneld::win
