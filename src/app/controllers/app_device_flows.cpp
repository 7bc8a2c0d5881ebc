/*
 * Takes a connect refused at the device limit through a prompt, the devices sheet and one retry.
 * Each stage awaits the next, and the screen's pointer is tested again after the prompt and the
 * sheet, since the screen may be destroyed during either wait.
 */
#include "app/controllers/app_device_flows.h"

#include "app/controllers/devices_sheet_controller.h"
#include "common/run_detached.h"
#include "app/ui_host.h"
#include "core/services/api_client.h"

#include <memory>

namespace tirvo {

AppDeviceFlows::AppDeviceFlows(ApiClient *api, AuthService *auth, UiHost *uiHost)
    : m_api(api), m_auth(auth), m_uiHost(uiHost)
{
}

QCoro::Task<bool> AppDeviceFlows::runDeviceLimitRecovery(Refresh retry, QPointer<QObject> screen)
{
    // True comes back even if the screen went away while the sheet was open, hence the second test
    // below.
    const bool sawDevices = co_await showLimitPrompt(screen);
    if (!sawDevices || !screen)
        co_return false;
    std::exception_ptr failure;
    try {
        co_await retry();
    } catch (...) {
        failure = std::current_exception();
    }
    // Still at the limit: the refused connect already said all there is to say.
    if (apiErrorKind(failure) == ApiErrorKind::DeviceLimit)
        co_return false;
    if (failure)
        std::rethrow_exception(failure);
    co_return true;
}

QCoro::Task<bool> AppDeviceFlows::showLimitPrompt(QPointer<QObject> screen)
{
    const bool yes = co_await m_uiHost->askDeviceLimit();
    if (!yes || !screen)
        co_return false;
    // No refresh callback here: the recovery runs its own retry once the sheet has closed.
    co_await showDevicesSheet({}, screen);
    co_return true;
}

QCoro::Task<> AppDeviceFlows::showDevicesSheet(Refresh onDevicesChanged, QPointer<QObject> screen)
{
    if (!screen)
        co_return;
    // The sheet's state goes with the sheet; requests still under way find it gone.
    const std::unique_ptr<DevicesSheetController, void (*)(DevicesSheetController *)> sheet(
            new DevicesSheetController(m_api, m_auth, m_uiHost, std::move(onDevicesChanged)),
            [](DevicesSheetController *s) { s->deleteLater(); });
    // Not awaited, so the sheet need not wait for the load to finish before it shows.
    runDetached(sheet->load());
    co_await m_uiHost->showDevicesSheet(sheet.get());
    sheet->close();
}

} // namespace tirvo
