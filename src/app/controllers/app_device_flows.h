#pragma once

#include "app/device_flows.h"

namespace tirvo {

class ApiClient;
class AuthService;
class UiHost;

// The device flows on the window: the limit prompt and the devices sheet through UiHost.
class AppDeviceFlows final : public DeviceFlows
{
public:
    AppDeviceFlows(ApiClient *api, AuthService *auth, UiHost *uiHost);

    QCoro::Task<bool> runDeviceLimitRecovery(Refresh retry, QPointer<QObject> screen) override;
    QCoro::Task<> showDevicesSheet(Refresh onDevicesChanged, QPointer<QObject> screen) override;

private:
    // True when the user chose the devices and has since closed the sheet.
    QCoro::Task<bool> showLimitPrompt(QPointer<QObject> screen);

    ApiClient *m_api;
    AuthService *m_auth;
    UiHost *m_uiHost;
};

} // namespace tirvo
