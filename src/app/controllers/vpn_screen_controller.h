#pragma once

#include "app/controllers/app_root_controller.h"
#include "app/session/connection_controller.h"
#include "app/screen_state.h"
#include "app/session/server_list_model.h"
#include "app/session/session_clock.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

class UiHost;

// The main screen's view of the session's connection: what the stage, the busy state and the
// configuration allow (the screen state), the stage label, the message line, the pulse, the
// server card's picker and the menu. Made with the signed-in screen and gone with it; the
// connection, its clock and its servers belong to the session.
class VpnScreenController : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

    // Set by the view; the screen follows the root's connection once the view is complete.
    Q_PROPERTY(tirvo::AppRootController *root READ root WRITE setRoot NOTIFY rootChanged)
    // Whether anybody can see the window; the clock and the pulse rest while nobody can.
    Q_PROPERTY(bool windowVisible READ windowVisible WRITE setWindowVisible NOTIFY windowVisibleChanged)

    Q_PROPERTY(tirvo::ConnectionController *connection READ connection NOTIFY connectionChanged)
    Q_PROPERTY(tirvo::ServerListModel *servers READ servers NOTIFY connectionChanged)
    Q_PROPERTY(tirvo::SessionClock *sessionClock READ sessionClock NOTIFY connectionChanged)
    Q_PROPERTY(tirvo::TunnelStage stage READ stage NOTIFY stageChanged)
    // "Холболтын хугацаа", "Холбогдож байна…" or "Холбогдоогүй"; "Төлөв тодорхойгүй" while
    // the tunnel service cannot be reached.
    Q_PROPERTY(QString stageLabel READ stageLabel NOTIFY stageChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY stageChanged)
    // Connected, connecting or authenticating: bright button, rings shown.
    Q_PROPERTY(bool active READ isActive NOTIFY stageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY screenStateChanged)
    // Busy without a configuration: the screen is one centred progress ring.
    Q_PROPERTY(bool loadingOnly READ loadingOnly NOTIFY screenStateChanged)
    // A tap on the power button reaches toggleConnection.
    Q_PROPERTY(bool powerEnabled READ powerEnabled NOTIFY screenStateChanged)
    // The power button shows a progress ring instead of the power symbol.
    Q_PROPERTY(bool powerShowsProgress READ powerShowsProgress NOTIFY screenStateChanged)
    // The message line; empty when there is none.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    // The kill switch blocks: the message line offers to disconnect.
    Q_PROPERTY(bool blocking READ blocking NOTIFY blockingChanged)
    // The tunnel service cannot be reached: the stage is unknown and a tap tries again.
    Q_PROPERTY(bool serviceLost READ serviceLost NOTIFY stageChanged)
    // The tunnel address, else the endpoint, else "—".
    Q_PROPERTY(QString addressLine READ addressLine NOTIFY addressChanged)
    // The pulse clock runs (false: stopped and back at 0.0).
    Q_PROPERTY(bool pulseRunning READ pulseRunning NOTIFY pulseChanged)
    // The pulse holds its value while nobody can see the window.
    Q_PROPERTY(bool pulsePaused READ pulsePaused NOTIFY pulseChanged)

public:
    using ScreenState = tirvo::ScreenState;

    // For the view: the connection and the window host come from `root`.
    explicit VpnScreenController(QObject *parent = nullptr);
    // Without a window; call start() once.
    VpnScreenController(ConnectionController *connection, UiHost *uiHost, QObject *parent = nullptr);
    ~VpnScreenController() override;

    AppRootController *root() const { return m_root; }
    void setRoot(AppRootController *root);
    bool windowVisible() const { return m_windowVisible; }
    void setWindowVisible(bool visible);

    void classBegin() override { }
    void componentComplete() override;
    // Follows the connection: stage, state, message line; the pulse starts.
    void start();

    ConnectionController *connection() const { return m_connection; }
    ServerListModel *servers() const { return m_connection ? m_connection->serverList() : nullptr; }
    SessionClock *sessionClock() const { return m_connection ? m_connection->sessionClock() : nullptr; }
    TunnelStage stage() const { return m_connection ? m_connection->stage() : TunnelStage::Disconnected; }
    // How the stage shows now; while the tunnel service cannot be reached, as unknown.
    StageLook look() const { return StageLook::of(stage(), serviceLost()); }
    QString stageLabel() const { return look().labelText(); }
    bool isConnected() const { return m_connection && m_connection->connectedNow(); }
    bool isActive() const { return look().active(); }
    bool serviceLost() const { return m_connection && m_connection->serviceLost(); }
    bool busy() const { return m_connection && m_connection->busy(); }
    ScreenState screenState() const
    {
        return ScreenState::of(stage(), busy(), m_connection && m_connection->hasConfig(), serviceLost());
    }
    bool loadingOnly() const { return screenState().loadingOnly; }
    bool powerEnabled() const { return screenState().powerEnabled; }
    bool powerShowsProgress() const { return screenState().powerShowsProgress; }
    QString error() const { return m_connection ? m_connection->error() : QString(); }
    bool blocking() const { return m_connection && m_connection->blocking(); }
    QString addressLine() const;
    bool pulseRunning() const { return m_pulseRunning; }
    bool pulsePaused() const { return m_pulseRunning && !m_windowVisible; }

    static ScreenState screenState(TunnelStage stage, bool busy, bool hasConfig)
    {
        return ScreenState::of(stage, busy, hasConfig);
    }
    static QString stageLabelOf(TunnelStage stage) { return StageLook::of(stage).labelText(); }

    // The power button.
    Q_INVOKABLE void toggleConnection();
    // The server card: the picker, whose choice switches servers.
    Q_INVOKABLE void showServerPicker();
    // The menu button: the menu sheet, whose choice starts its action.
    Q_INVOKABLE void openMenu();
    // "Салгах" beside the blocking message: lifts the block without connecting again.
    Q_INVOKABLE void stopBlocking();
    // The session's e-mail, read afresh; empty without a session.
    Q_INVOKABLE QString email() const;

    QCoro::Task<> pickServerTask();
    QCoro::Task<> menuTask();

signals:
    void rootChanged();
    void windowVisibleChanged();
    void connectionChanged();
    void stageChanged();
    void screenStateChanged();
    void errorChanged();
    void blockingChanged();
    void addressChanged();
    void pulseChanged();

private:
    void onStageChanged();
    void setPulseRunning(bool running);

    QPointer<AppRootController> m_root;
    QPointer<ConnectionController> m_connection;
    UiHost *m_uiHost = nullptr;
    bool m_started = false;
    bool m_windowVisible = true;
    bool m_pulseRunning = false;
};

} // namespace tirvo
