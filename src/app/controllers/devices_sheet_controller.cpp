/*
 * Loads the account's devices, keeps the last response and feeds its rows to the list model, and
 * removes a chosen device once the user confirms. Both jobs are coroutines that may outlive the
 * sheet, so after each wait they test that the controller exists and is still open before changing
 * it. A successful removal notifies the owner and then loads the list again.
 */
#include "app/controllers/devices_sheet_controller.h"

#include "app/error_presenter.h"
#include "common/run_detached.h"
#include "app/ui_host.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"

#include <QPointer>

namespace tirvo {

DevicesSheetController::DevicesSheetController(ApiClient *api, AuthService *auth, UiHost *uiHost,
                                               Changed onDevicesChanged, QObject *parent)
    : QObject(parent),
      m_api(api),
      m_auth(auth),
      m_uiHost(uiHost),
      m_onDevicesChanged(std::move(onDevicesChanged)),
      m_devices(new DeviceListModel(this))
{
}

QString DevicesSheetController::limitLine() const
{
    if (!m_response)
        return {};
    return QStringLiteral("Нэг бүртгэлд хамгийн ихдээ ") + QString::number(m_response->maxDevices)
            + QStringLiteral(" төхөөрөмж.");
}

// An empty token counts as no session; callers then stop without sending a request.
std::optional<QString> DevicesSheetController::token() const
{
    const auto &session = m_auth->session();
    if (!session || session->token.isEmpty())
        return std::nullopt;
    return session->token;
}

void DevicesSheetController::setLoading(bool loading)
{
    if (m_loading != loading) {
        m_loading = loading;
        // The model is updated before the signal, so a view reacting to it finds the chips already
        // in step.
        m_devices->setBusy(loading);
        emit changed();
    }
}

// Signals even if loading is already on, unlike setLoading(), because the error line is cleared
// too. This happens when a removal goes on to reload the list.
void DevicesSheetController::beginLoad()
{
    m_loading = true;
    m_devices->setBusy(true);
    m_error.reset();
    emit changed();
}

void DevicesSheetController::setError(const std::exception_ptr &error)
{
    // An ApiException's text is its (Mongolian) message; any other error its text form.
    m_error = ErrorPresenter::textOf(error);
    emit changed();
}

void DevicesSheetController::refresh()
{
    if (!m_loading)
        runDetached(load());
}

void DevicesSheetController::remove(int row)
{
    if (m_loading || !m_response || row < 0 || row >= m_response->devices.size())
        return;
    // Copied out, because the stored response may be replaced while the confirmation is open.
    const DeviceInfo device = m_response->devices[row];
    if (device.isCurrent)
        return;
    runDetached(removeDevice(device));
}

QCoro::Task<> DevicesSheetController::load()
{
    const auto bearer = token();
    if (!bearer)
        co_return;
    QPointer<DevicesSheetController> self(this);
    beginLoad();
    try {
        DevicesListResponse response = co_await m_api->fetchDevices(*bearer);
        // The pointer is tested first, since m_open is itself a member. A list arriving after
        // close() is dropped.
        if (self && m_open) {
            m_response = std::move(response);
            m_devices->setDevices(m_response->devices);
            emit changed();
        }
    } catch (...) {
        if (self && m_open)
            setError(std::current_exception());
    }
    if (self && m_open)
        setLoading(false);
}

QCoro::Task<> DevicesSheetController::removeDevice(DeviceInfo device)
{
    QPointer<DevicesSheetController> self(this);
    // The client and the callback are copied into the coroutine because both are used after waits
    // during which this object may vanish.
    ApiClient *api = m_api;
    const Changed onDevicesChanged = m_onDevicesChanged;
    const bool yes = co_await m_uiHost->confirmDeviceRemoval(device.name);
    if (!yes || !self)
        co_return;
    const auto bearer = token();
    if (!bearer)
        co_return;
    if (m_open)
        setLoading(true);
    bool removed = false;
    try {
        co_await api->deleteDevice(*bearer, device.deviceKey);
        removed = true;
    } catch (...) {
        if (self && m_open)
            setError(std::current_exception());
    }
    if (removed) {
        // The owner learns of it even when the sheet has closed meanwhile; it is not waited for.
        if (onDevicesChanged)
            runDetached(onDevicesChanged());
        if (self && m_open)
            co_await load();
    }
    // Needed after a failed removal, or when the reload stopped early for lack of a token; a
    // completed reload has already cleared the flag.
    if (self && m_open)
        setLoading(false);
}

} // namespace tirvo
