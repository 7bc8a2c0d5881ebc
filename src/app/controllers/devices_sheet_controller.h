#pragma once

#include "app/controllers/device_list_model.h"
#include "core/models/devices_list_response.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace tirvo {

class ApiClient;
class AuthService;
class UiHost;

// The devices sheet: the account's devices with when each was last seen, the one this
// application runs on marked, and the removal of any other after a confirmation. Lives
// from the sheet's opening to its closing; requests that end later touch nothing of it.
class DevicesSheetController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the devices flow")

    // A list request or a removal runs: refresh and remove are disabled.
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // The first list is still on its way: a progress ring instead of the list.
    Q_PROPERTY(bool showProgress READ showProgress NOTIFY changed)
    Q_PROPERTY(bool hasList READ hasList NOTIFY changed)
    // "Нэг бүртгэлд хамгийн ихдээ N төхөөрөмж."
    Q_PROPERTY(QString limitLine READ limitLine NOTIFY changed)
    // One row per device, in the order received.
    Q_PROPERTY(tirvo::DeviceListModel *devices READ devices CONSTANT)
    // The error line under the list; empty when there is none.
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    using Changed = std::function<QCoro::Task<>()>;

    DevicesSheetController(ApiClient *api, AuthService *auth, UiHost *uiHost, Changed onDevicesChanged = {},
                           QObject *parent = nullptr);

    bool loading() const { return m_loading; }
    bool showProgress() const { return m_loading && !m_response; }
    bool hasList() const { return m_response.has_value(); }
    QString limitLine() const;
    DeviceListModel *devices() const { return m_devices; }
    QString error() const { return m_error.value_or(QString()); }
    const std::optional<DevicesListResponse> &response() const { return m_response; }

    // The refresh button; does nothing while loading.
    Q_INVOKABLE void refresh();
    // The remove chip of row `row`; does nothing while loading or for this device.
    Q_INVOKABLE void remove(int row);

    // Awaitable forms.
    QCoro::Task<> load();
    QCoro::Task<> removeDevice(DeviceInfo device);

    // The sheet has closed: nothing of it is drawn or changed any more.
    void close() { m_open = false; }
    bool isOpen() const { return m_open; }

signals:
    void changed();

private:
    std::optional<QString> token() const;
    void setLoading(bool loading);
    // A list request begins: loading, and the error line cleared.
    void beginLoad();
    void setError(const std::exception_ptr &error);

    ApiClient *m_api;
    AuthService *m_auth;
    UiHost *m_uiHost;
    Changed m_onDevicesChanged;
    std::optional<DevicesListResponse> m_response;
    std::optional<QString> m_error;
    bool m_loading = false;
    bool m_open = true;
    DeviceListModel *m_devices;
};

} // namespace tirvo
