/*
 * Keeps the tray icon, its menu and the notifications in step with the current session's
 * connection, and decides what closing the window or quitting does. onConnectionChanged() moves
 * the signal watches to the new session's connection; most of those signals only redraw the tray
 * through refresh(), while stage changes and cuts pass through onStage() and onTunnelCut(). These
 * two share flags that settle whether a message is due and whether it replaces the last one.
 * Quitting runs as a coroutine that may wait for the user's answer and for the tunnel to go down
 * before it emits quitRequested().
 */
#include "app/shell/desktop_shell.h"

#include "app/session/app_services.h"
#include "app/controllers/app_root_controller.h"
#include "app/qml_ui_host.h"
#include "app/session/connection_controller.h"
#include "app/session/server_list_model.h"
#include "common/run_detached.h"
#include "core/services/vpn_service.h"
#include "platform/desktop_notifier.h"

#include <QCoreApplication>
#include <QEvent>

namespace tirvo {

namespace {

const char16_t kNotConnected[] = u"Холбогдоогүй";
const char16_t kConnecting[] = u"Холбогдож байна…";
const char16_t kConnected[] = u"Холбогдсон";
const char16_t kConnect[] = u"Холбогдох";
const char16_t kDisconnect[] = u"Салгах";
const char16_t kOpenWindow[] = u"Цонхыг нээх";
const char16_t kSettings[] = u"Тохиргоо";
// The program ends; the menu sheet's "Гарах" signs out, which this is not.
const char16_t kQuit[] = u"Програмыг хаах";
const char16_t kBlockingLine[] = u"Интернэт хаалттай: VPN тасарсан";
const char16_t kServiceLostLine[] = u"VPN үйлчилгээтэй холбогдож чадахгүй байна";
const char16_t kTryAgain[] = u"Дахин оролдох";
// No full stop here: onStage() adds either "." or ": " and the server's name.
const char16_t kNowConnected[] = u"VPN холбогдлоо";
const char16_t kDropped[] = u"VPN холболт тасарлаа.";

} // namespace

// The icons stand in the order of the TrayState values, because refresh() uses the state as the
// index; ServiceLost has no icon of its own and borrows the disconnected one. The actions must
// exist before onConnectionChanged() is called below, since it ends in refresh(), which writes to
// them.
DesktopShell::DesktopShell(AppRootController *root, QWindow *window, DesktopNotifier *notifier, bool trayAvailable,
                           QObject *parent)
    : QObject(parent),
      m_root(root),
      m_window(window),
      m_notifier(notifier),
      m_trayAvailable(trayAvailable),
      m_icons{QIcon(QStringLiteral(":/tirvo/icons/tray-disconnected.svg")),
              QIcon(QStringLiteral(":/tirvo/icons/tray-connecting.svg")),
              QIcon(QStringLiteral(":/tirvo/icons/tray-connected.svg")),
              QIcon(QStringLiteral(":/tirvo/icons/tray-blocking.svg"))}
{
    m_stateAction = new QAction(this);
    m_stateAction->setEnabled(false);
    m_toggleAction = new QAction(QString::fromUtf16(kConnect), this);
    m_openAction = new QAction(QString::fromUtf16(kOpenWindow), this);
    m_settingsAction = new QAction(QString::fromUtf16(kSettings), this);
    m_quitAction = new QAction(QString::fromUtf16(kQuit), this);

    // The state is read at the click, so the action follows what holds now and not the label last
    // drawn.
    connect(m_toggleAction, &QAction::triggered, this, [this] {
        if (!m_connection)
            return;
        // What the notification of the block tells a user whose window is hidden to do.
        if (state() == TrayState::Blocking)
            m_connection->stopBlocking();
        else
            m_connection->toggleConnection();
    });
    connect(m_openAction, &QAction::triggered, this, &DesktopShell::showWindow);
    connect(m_settingsAction, &QAction::triggered, this, [this] {
        showWindow();
        if (m_root)
            m_root->showSettings();
    });
    connect(m_quitAction, &QAction::triggered, this, &DesktopShell::quit);
    // Other reasons, such as the click that opens the context menu, leave the window alone.
    connect(&m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            showWindow();
    });
    // Queued, so that quitTask() runs to its end before the application is told to quit.
    connect(this, &DesktopShell::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    if (m_root)
        connect(m_root, &AppRootController::connectionChanged, this, &DesktopShell::onConnectionChanged);
    // The signal tells only of later changes; a connection that already exists is picked up here.
    onConnectionChanged();

    if (m_window && m_trayAvailable) {
        m_window->installEventFilter(this);
        m_tray.setContextMenu(menu());
        m_tray.show();
    }
    refresh();
}

DesktopShell::~DesktopShell()
{
    if (m_window)
        m_window->removeEventFilter(this);
    m_tray.hide();
}

// The actions are children of the shell and the menu only lists them, so refresh() can update them
// when no menu was ever made. The tray icon does not own its context menu either; m_tray is
// declared after m_menu and is therefore destroyed first.
QMenu *DesktopShell::menu()
{
    if (!m_menu) {
        m_menu = std::make_unique<QMenu>();
        m_menu->addAction(m_stateAction);
        m_menu->addSeparator();
        m_menu->addAction(m_toggleAction);
        m_menu->addAction(m_openAction);
        m_menu->addAction(m_settingsAction);
        m_menu->addSeparator();
        m_menu->addAction(m_quitAction);
    }
    return m_menu.get();
}

TunnelStage DesktopShell::stage() const
{
    return m_connection ? m_connection->stage() : TunnelStage::Disconnected;
}

DesktopShell::TrayState DesktopShell::state() const
{
    const TrayState shown = StageLook::of(stage(), m_connection && m_connection->serviceLost()).tray;
    // A block shows over a disconnected or connecting stage, but a connected tunnel or a lost
    // service is shown as it is.
    if (shown != TrayState::Connected && shown != TrayState::ServiceLost && m_connection && m_connection->blocking())
        return TrayState::Blocking;
    return shown;
}

QString DesktopShell::stateLine() const
{
    switch (state()) {
    case TrayState::Connected: {
        const QString server = m_connection ? m_connection->serverList()->selectedName() : QString();
        return server.isEmpty() ? QString::fromUtf16(kConnected)
                                : QString::fromUtf16(kConnected) + QStringLiteral(": ") + server;
    }
    case TrayState::Connecting:
        return QString::fromUtf16(kConnecting);
    case TrayState::Blocking:
        return QString::fromUtf16(kBlockingLine);
    case TrayState::ServiceLost:
        return QString::fromUtf16(kServiceLostLine);
    case TrayState::Disconnected:
        break;
    }
    return QString::fromUtf16(kNotConnected);
}

bool DesktopShell::windowHidden() const
{
    // A window that no longer exists counts as hidden. A minimised one still reports itself
    // visible, so its state is checked separately.
    return !m_window || !m_window->isVisible() || (m_window->windowStates() & Qt::WindowMinimized);
}

void DesktopShell::showWindow()
{
    if (!m_window)
        return;
    // Only the minimised bit is cleared, so a maximised window comes back maximised.
    if (m_window->windowStates() & Qt::WindowMinimized)
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void DesktopShell::quit()
{
    runDetached(quitTask());
}

// m_quitting turns away a second call while the question is open or the tunnel is going down, and
// it also makes eventFilter() stop turning a close into a hide. The shell can be destroyed during
// either wait, so `self` is checked after each one before a member is touched.
QCoro::Task<> DesktopShell::quitTask()
{
    if (m_quitting)
        co_return;
    QPointer<DesktopShell> self(this);
    VpnService *service = vpn();
    if (service && m_root && StageLook::of(stage()).held) {
        m_quitting = true;
        showWindow();
        const UiHost::QuitChoice choice = co_await m_root->uiHost()->askQuitWhileConnected();
        if (!self)
            co_return;
        // Cleared so that after Cancel the window hides to the tray again and a later quit asks
        // anew.
        m_quitting = false;
        if (choice == UiHost::QuitChoice::Cancel)
            co_return;
        if (choice == UiHost::QuitChoice::DisconnectAndQuit) {
            m_quitting = true;
            // The drop that follows is the user's wish; this keeps onStage() and onTunnelCut()
            // from notifying of it.
            m_stopAsked = true;
            co_await service->disconnectAndWait();
            if (!self)
                co_return;
        }
    }
    // Reached without a question when no tunnel is held, and also when the user quits but leaves
    // the tunnel as it is. The flag is not cleared again, so closes during the shutdown go
    // through.
    m_quitting = true;
    emit quitRequested();
}

bool DesktopShell::eventFilter(QObject *watched, QEvent *event)
{
    // With a tray, closing the window only hides it; the tunnel and the tray stay.
    if (watched == m_window && event->type() == QEvent::Close && m_trayAvailable && !m_quitting) {
        // ignore() marks the close as refused, and returning true keeps the event from the window
        // itself.
        event->ignore();
        m_window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

VpnService *DesktopShell::vpn() const
{
    return m_root && m_root->services() ? m_root->services()->vpn() : nullptr;
}

void DesktopShell::onConnectionChanged()
{
    // Without this, a former session's connection that is still alive would go on driving the tray
    // and the flags.
    for (const QMetaObject::Connection &c : std::as_const(m_connectionWatches))
        disconnect(c);
    m_connectionWatches.clear();
    m_connection = m_root ? m_root->connection() : nullptr;
    // A new session starts from its connection's stage, with nothing to tell of the last.
    m_stage = stage();
    // A tunnel already up when the session begins is not announced as new, yet its later loss is.
    m_wasUp = StageLook::of(m_stage).connected;
    m_stopAsked = false;
    if (m_connection) {
        // The tray drives the connection with or without a window: it starts it.
        m_connection->start();
        ConnectionController *connection = m_connection;
        m_connectionWatches = {
                connect(connection, &ConnectionController::stopRequested, this, [this] { m_stopAsked = true; }),
                connect(connection, &ConnectionController::tunnelCut, this, &DesktopShell::onTunnelCut),
                connect(connection, &ConnectionController::stageChanged, this,
                        [this, connection] { onStage(connection->stage()); }),
                connect(connection, &ConnectionController::stateChanged, this, &DesktopShell::refresh),
                connect(connection, &ConnectionController::configChanged, this, &DesktopShell::refresh),
                connect(connection, &ConnectionController::blockingChanged, this, &DesktopShell::refresh),
                connect(connection, &ConnectionController::serviceLostChanged, this, &DesktopShell::refresh),
                connect(connection->serverList(), &ServerListModel::selectionChanged, this, &DesktopShell::refresh),
        };
    }
    // Draws the state as it stands after start(); with no connection the tray shows disconnected
    // and the toggle is disabled.
    refresh();
}

// Notifies only on two edges: into a connected stage, and from a held stage to one that is not.
// m_wasUp survives the held stages between them, so connected, held but not connected, connected
// again gives one message and not two.
void DesktopShell::onStage(TunnelStage stage)
{
    const StageLook before = StageLook::of(m_stage);
    const StageLook now = StageLook::of(stage);
    m_stage = stage;
    if (now.connected && !before.connected) {
        const bool freshConnection = !m_wasUp;
        m_wasUp = true;
        m_stopAsked = false;
        m_cutExplained = false;
        // A tunnel that recovers from a stale handshake is no new connection.
        if (freshConnection && windowHidden() && canNotify()) {
            const QString server = m_connection ? m_connection->serverList()->selectedName() : QString();
            notify(server.isEmpty() ? QString::fromUtf16(kNowConnected) + u'.'
                                    : QString::fromUtf16(kNowConnected) + QStringLiteral(": ") + server,
                   false);
            // The last notification is now the good news, which a later cut must not replace.
            m_dropShown = false;
        }
    } else if (!now.held && before.held) {
        // An attempt that never connected ends silently, as does a drop that was asked for or
        // already explained by onTunnelCut().
        if (m_wasUp && !m_stopAsked && !m_cutExplained && windowHidden() && canNotify()) {
            notify(QString::fromUtf16(kDropped), false);
            m_dropShown = true;
        }
        m_wasUp = false;
        m_stopAsked = false;
    }
    refresh();
}

// The cut may arrive on either side of the stage change. Before it, m_cutExplained silences the
// plain notice in onStage(); after it, m_dropShown is true if that notice was shown, and this
// message replaces it.
void DesktopShell::onTunnelCut(const QString &message)
{
    // Why the tunnel went down; it takes the place of the plain drop notice, or of an
    // earlier word on this same cut (the block that stands after it), if one is shown.
    if (windowHidden() && canNotify() && !m_stopAsked) {
        notify(message, m_dropShown);
        m_dropShown = true;
    } else {
        m_dropShown = false;
    }
    // Set even when nothing was notified, for instance with the window in view. Once the drop has
    // passed, m_wasUp is false and there is no plain notice left to silence.
    if (m_wasUp)
        m_cutExplained = true;
}

// Tests the same two outlets that notify() uses, so m_dropShown is set only when a message had
// somewhere to go.
bool DesktopShell::canNotify() const
{
    return m_notifier || (m_trayAvailable && m_tray.isVisible());
}

void DesktopShell::notify(const QString &body, bool replaceLast)
{
    // Where the desktop has no notification service of its own (Windows), the tray icon's
    // message is the notification; a new one takes the last one's place anyway.
    if (m_notifier)
        m_notifier->notify(QString::fromLatin1(kTitle), body, replaceLast);
    else if (m_trayAvailable && m_tray.isVisible())
        m_tray.showMessage(QString::fromLatin1(kTitle), body, QIcon(QStringLiteral(":/tirvo/icons/tirvo-vpn.svg")));
}

void DesktopShell::refresh()
{
    const QString line = stateLine();
    m_stateAction->setText(line);
    const TrayState shown = state();
    switch (shown) {
    case TrayState::Connected:
    // The label matches the click, which lifts the block in this state.
    case TrayState::Blocking:
        m_toggleAction->setText(QString::fromUtf16(kDisconnect));
        break;
    case TrayState::ServiceLost:
        m_toggleAction->setText(QString::fromUtf16(kTryAgain));
        break;
    // Connecting shares this label with Disconnected; whether it can be clicked is up to
    // canToggle().
    default:
        m_toggleAction->setText(QString::fromUtf16(kConnect));
        break;
    }
    m_toggleAction->setEnabled(m_connection && m_connection->canToggle());
    // A service that cannot be reached shows no tunnel: nothing is known of one.
    const int icon = shown == TrayState::ServiceLost ? int(TrayState::Disconnected) : int(shown);
    m_tray.setIcon(m_icons[icon]);
    m_tray.setToolTip(QString::fromLatin1(kTitle) + QStringLiteral(" — ") + line);
}

} // namespace tirvo
