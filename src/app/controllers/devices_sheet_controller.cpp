#include "app/controllers/devices_sheet_controller.h"

#include "app/error_presenter.h"
#include "common/run_detached.h"
#include "app/ui_host.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/utils/date_time.h"

#include <QDateTime>
#include <QPointer>
#include <QVariantMap>

namespace tirvo {

DevicesSheetController::DevicesSheetController(ApiClient *api, AuthService *auth, UiHost *uiHost,
                                               Changed onDevicesChanged, QObject *parent)
    : QObject(parent), m_api(api), m_auth(auth), m_uiHost(uiHost), m_onDevicesChanged(std::move(onDevicesChanged))
{
}

QString DevicesSheetController::limitLine() const
{
    if (!m_response)
        return {};
    return QStringLiteral("Нэг бүртгэлд хамгийн ихдээ ") + QString::number(m_response->maxDevices)
            + QStringLiteral(" төхөөрөмж.");
}

QVariantList DevicesSheetController::rows() const
{
    QVariantList out;
    if (!m_response)
        return out;
    for (const DeviceInfo &device : m_response->devices) {
        const QString seen = formatDateTime(device.lastSeenAt);
        out.append(QVariantMap{{QStringLiteral("name"), device.name},
                               {QStringLiteral("detail"), device.isCurrent ? QStringLiteral("Энэ төхөөрөмж · ") + seen : seen},
                               {QStringLiteral("current"), device.isCurrent},
                               {QStringLiteral("key"), device.deviceKey},
                               {QStringLiteral("chipLabel"), device.isCurrent ? QStringLiteral("Идэвхтэй") : QStringLiteral("Устгах")},
                               // This device is never removed from here; others not while busy.
                               {QStringLiteral("removable"), !device.isCurrent && !m_loading}});
    }
    return out;
}

QString DevicesSheetController::formatDateTime(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("—");
    QDateTime local;
    try {
        const DateTime parsed = DateTime::parse(text);
        if (parsed.isUtc()) {
            local = QDateTime::fromMSecsSinceEpoch(parsed.toEpochMicros() / 1000, Qt::LocalTime);
        } else {
            // A value without a zone is local already: its wall-clock fields as they are.
            const QString wall = parsed.toString();
            local = QDateTime::fromString(wall.left(16), QStringLiteral("yyyy-MM-ddTHH:mm"));
        }
    } catch (const Error &) {
        // Shorter ISO forms (no seconds, a date alone).
        local = QDateTime::fromString(text.trimmed(), Qt::ISODate);
        if (local.isValid() && local.timeSpec() != Qt::LocalTime)
            local = local.toLocalTime();
    }
    if (!local.isValid())
        return text;
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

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
        emit changed();
    }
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
    m_loading = true;
    m_error.reset();
    emit changed();
    try {
        DevicesListResponse response = co_await m_api->fetchDevices(*bearer);
        if (self && m_open) {
            m_response = std::move(response);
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
    if (self && m_open)
        setLoading(false);
}

} // namespace tirvo
