#include "app/controllers/app_root_controller.h"

#include "app/controllers/app_device_flows.h"
#include "app/session/app_services.h"
#include "common/run_detached.h"
#include "app/startup_marks.h"
#include "app/error_presenter.h"
#include "app/qml_ui_host.h"
#include "app/user_settings.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/services/device_service.h"
#include "core/services/secure_store.h"

#include <QPointer>


namespace tirvo {

AppRootController::AppRootController(AppServices *services, QmlUiHost *uiHost, QString webSiteUrl, QObject *parent)
    : QObject(parent), m_services(services), m_uiHost(uiHost), m_webSiteUrl(std::move(webSiteUrl))
{
    if (services && uiHost) {
        m_ownFlows = std::make_unique<AppDeviceFlows>(services->api(), services->auth(), uiHost);
        // A setting that could not be carried out is said at the bottom of the window.
        connect(services->settings(), &UserSettings::failed, uiHost, [uiHost](const QString &message) {
            uiHost->showNotice(message);
        });
    }
    if (startup_marks::enabled()) {
        connect(this, &AppRootController::screenChanged, this, [this] {
            if (screen() == SignIn)
                startup_marks::reach("sign-in-ready");
        });
    }
}

AppRootController::~AppRootController() = default;

void AppRootController::showSettings()
{
    if (m_services && m_uiHost)
        runDetached(m_uiHost->showSettings(m_services->settings()));
}

void AppRootController::start()
{
    runDetached(bootstrap());
}

QCoro::Task<> AppRootController::bootstrap()
{
    QPointer<AppRootController> self(this);
    AppServices *services = m_services;
    bool signedIn = false;
    bool damaged = false;
    QString startupError;
    // The store is asked for the device's id and the session at once: each read is a round
    // trip to the keyring, and neither depends on the other. Their results are taken in order.
    startup_marks::note("keyring-asked");
    QCoro::Task<QString> idRead = services->devices()->deviceId();
    QCoro::Task<bool> sessionRead = services->auth()->restoreSession();
    try {
        // The device headers are set before anything else can reach the backend.
        const QString id = co_await std::move(idRead);
        startup_marks::note("device-id-read");
        const QString name = co_await services->devices()->deviceName();
        services->api()->setDeviceId(id);
        services->api()->setDeviceName(name);
        signedIn = co_await std::move(sessionRead);
        startup_marks::note("session-read");
    } catch (const SecureStoreError &) {
        // Nothing could be read: signed out, and the form says why.
        startupError = ErrorPresenter::textOf(std::current_exception());
    } catch (const std::exception &) {
        // A damaged stored session: forget it and start signed out.
        damaged = true;
    }
    if (damaged) {
        try {
            co_await services->auth()->logout();
        } catch (const std::exception &) {
            // It stays damaged on disk; the next sign-in overwrites it.
        }
    }
    if (!self)
        co_return;
    m_signedIn = signedIn;
    m_startupError = startupError;
    m_ready = true;
    followSession();
    emit screenChanged();
}

void AppRootController::onAuthChanged()
{
    m_signedIn = m_services->auth()->session().has_value();
    m_startupError.clear();
    followSession();
    emit screenChanged();
    runDetached(syncDeviceHeaders());
}

QCoro::Task<> AppRootController::syncDeviceHeaders()
{
    AppServices *services = m_services;
    const QString id = co_await services->devices()->deviceId();
    const QString name = co_await services->devices()->deviceName();
    services->api()->setDeviceId(id);
    services->api()->setDeviceName(name);
}

void AppRootController::onLogout()
{
    // logout forgets the session before its first wait; the stored entry follows.
    runDetached(m_services->auth()->logout());
    onAuthChanged();
}

ConnectionController *AppRootController::connection() const
{
    return m_services ? m_services->connection() : nullptr;
}

void AppRootController::followSession()
{
    if (!m_services || m_signedIn == bool(m_services->connection()))
        return;
    if (m_signedIn) {
        QPointer<AppRootController> self(this);
        m_services->beginSession(m_uiHost, deviceFlows(), m_webSiteUrl, [self] {
            if (self)
                self->onLogout();
        });
        // What shows or drives it (the main screen, the tray) starts it.
        emit connectionChanged();
    } else {
        m_services->endSession();
        emit connectionChanged();
    }
}

} // namespace tirvo
