// The tray, the window that hides to it, the question before quitting, and the desktop's
// notifications, around the real window. Notifications go to a stand-in notification
// service on this test's private D-Bus session.
#include "app/session/connection_controller.h"
#include "app/shell/desktop_shell.h"
#include "fixtures/test_app.h"
#include "fixtures/test_printers.h"
#include "fixtures/view_driver.h"
#include "platform/freedesktop_notifier.h"

#include <QDBusConnection>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>
#include <QPainter>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(TirvoPlugin)

using namespace tirvo;
using test::TestApp;
using Response = test::TlsTestServer::Response;
using QuitChoice = UiHost::QuitChoice;

Q_DECLARE_METATYPE(QuitChoice)

namespace {

const QString kBlocked = QStringLiteral("Интернэт хаалттай: VPN тасарсан. Дахин холбогдоно уу эсвэл салгана уу.");
const QString kDeviceRemoved = u"Энэ төхөөрөмж бүртгэлээс хасагдсан тул VPN салгагдлаа."_qs;

// What the desktop's notification service would show, as it was asked.
class FakeNotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown
    {
        QString app;
        uint replaces;
        QString icon;
        QString summary;
        QString body;
        uint id;
    };
    QList<Shown> shown;

public slots:
    uint Notify(const QString &app, uint replacesId, const QString &icon, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int)
    {
        const uint id = replacesId ? replacesId : ++m_lastId;
        shown.append({app, replacesId, icon, summary, body, id});
        return id;
    }
    QStringList GetCapabilities() { return {u"body"_qs}; }

private:
    uint m_lastId = 0;
};

} // namespace

class TestDesktopShell : public QObject, protected test::ViewDriver
{
    Q_OBJECT

    std::unique_ptr<TestApp> m_app;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<FakeNotificationService> m_service;
    std::unique_ptr<FreedesktopNotifier> m_notifier;
    std::unique_ptr<DesktopShell> m_shell;

    ConnectionController *connection() const { return m_app->root.connection(); }

    // A stored session, one server and its configuration.
    void serveOneServer()
    {
        m_app->store->values.insert(u"auth_session"_qs, TestApp::storedSession());
        m_app->server.setResponse("GET", "/api/v1/servers",
                                  Response::json(200, R"({"servers":[{"id":1,"name":"mongolia-1","online":true,"active_peers":5}]})"));
        const QByteArray config = "[Interface]\\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\\n"
                                  "Address = 10.8.0.2/32\\n[Peer]\\nPublicKey = abc=\\nEndpoint = 192.0.2.1:51820\\n";
        const Response reply = Response::json(200, "{\"config\":\"" + config + "\",\"endpoint\":\"192.0.2.1:51820\","
                                                   "\"client_ip\":\"10.8.0.2\"}");
        m_app->server.setResponse("GET", "/api/v1/vpn/config", reply);
        m_app->server.setResponse("GET", "/api/v1/vpn/config?server_id=1", reply);
        m_app->server.setResponse("GET", "/api/v1/devices/events",
                                  Response{200, {{"Content-Type", "text/event-stream"}}, {}, Response::Mode::Stream});
    }

    // The signed-in window with one server, and the shell around it.
    void open(bool trayAvailable)
    {
        serveOneServer();
        m_engine->setInitialProperties({{u"root"_qs, QVariant::fromValue(&m_app->root)}});
        m_engine->load(QUrl(u"qrc:/qt/qml/Tirvo/Main.qml"_qs));
        QVERIFY(!m_engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().last());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        m_shell = std::make_unique<DesktopShell>(&m_app->root, window, m_notifier.get(), trayAvailable);
        m_app->root.start();
        QTRY_VERIFY(connection());
        QTRY_VERIFY(connection()->hasConfig() && !connection()->busy());
    }

    void connectFromTray()
    {
        QVERIFY(m_shell->toggleAction()->isEnabled());
        m_shell->toggleAction()->trigger();
        QTRY_VERIFY(m_app->tunnel && !m_app->tunnel->starts.isEmpty());
        m_app->tunnel->report(TunnelStage::Connecting);
        m_app->tunnel->report(TunnelStage::Connected);
        QTRY_VERIFY(connection()->sessionMonitorWatching());
        QTRY_VERIFY(!connection()->busy());
    }

    QStringList menuTexts() const
    {
        QStringList texts;
        for (QAction *action : m_shell->menu()->actions()) {
            if (!action->isSeparator())
                texts.append(action->text() + (action->isEnabled() ? QString() : u" (inert)"_qs));
        }
        return texts;
    }

    // The tray's icon and its open menu side by side, as the desktop shows them.
    void trayPicture(const QString &name)
    {
        QMenu *menu = m_shell->menu();
        menu->popup(QPoint(10, 10));
        QTRY_VERIFY(menu->isVisible());
        QPixmap shot(menu->width() + 72, std::max(menu->height(), 64));
        shot.fill(Qt::darkGray);
        {
            QPainter painter(&shot);
            painter.drawPixmap(0, 0, m_shell->trayIcon().icon().pixmap(64, 64));
            painter.drawPixmap(72, 0, menu->grab());
        }
        QVERIFY(shot.save(QStringLiteral(TIRVO_ARTIFACTS_DIR) + u'/' + name));
        menu->hide();
    }

    QStringList bodies() const
    {
        QStringList all;
        for (const auto &n : m_service->shown)
            all.append(n.body);
        return all;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "runs inside a private D-Bus session");
        QQuickStyle::setStyle(u"Material"_qs);
        m_engine = std::make_unique<QQmlApplicationEngine>();
    }

    void init()
    {
        m_app = std::make_unique<TestApp>();
        m_service = std::make_unique<FakeNotificationService>();
        // The service on a connection of its own, as another program on the bus would be.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"notification-service"_qs);
        QVERIFY(bus.registerService(u"org.freedesktop.Notifications"_qs));
        QVERIFY(bus.registerObject(u"/org/freedesktop/Notifications"_qs, m_service.get(), QDBusConnection::ExportAllSlots));
        m_notifier = std::make_unique<FreedesktopNotifier>();
    }

    void cleanup()
    {
        m_shell.reset();
        delete window;
        window = nullptr;
        QTest::qWait(20);
        m_app.reset();
        QDBusConnection bus(u"notification-service"_qs);
        bus.unregisterObject(u"/org/freedesktop/Notifications"_qs);
        bus.unregisterService(u"org.freedesktop.Notifications"_qs);
        QDBusConnection::disconnectFromBus(u"notification-service"_qs);
        m_notifier.reset();
        m_service.reset();
    }

    void cleanupTestCase() { m_engine.reset(); }

    // The menu follows the tunnel, and its actions drive the same controller as the window.
    void trayMenuDrivesTheScreen()
    {
        open(true);
        QCOMPARE(menuTexts(), (QStringList{u"Холбогдоогүй (inert)"_qs, u"Холбогдох"_qs, u"Цонхыг нээх"_qs, u"Тохиргоо"_qs, u"Програмыг хаах"_qs}));
        QCOMPARE(m_shell->trayIcon().toolTip(), u"TIRVO VPN — Холбогдоогүй"_qs);

        m_shell->toggleAction()->trigger();
        QTRY_VERIFY(m_app->tunnel && m_app->tunnel->starts.size() == 1);
        m_app->tunnel->report(TunnelStage::Connecting);
        QCOMPARE(m_shell->state(), DesktopShell::TrayState::Connecting);
        QCOMPARE(m_shell->stateAction()->text(), u"Холбогдож байна…"_qs);
        m_app->tunnel->report(TunnelStage::Connected);
        QTRY_VERIFY(!connection()->busy());
        QCOMPARE(menuTexts(),
                 (QStringList{u"Холбогдсон: mongolia 1 (inert)"_qs, u"Салгах"_qs, u"Цонхыг нээх"_qs, u"Тохиргоо"_qs, u"Програмыг хаах"_qs}));
        QCOMPARE(m_shell->trayIcon().toolTip(), u"TIRVO VPN — Холбогдсон: mongolia 1"_qs);
        QVERIFY(!m_shell->trayIcon().icon().isNull());

        m_shell->toggleAction()->trigger();
        QTRY_COMPARE(m_app->tunnel->stops, 1);
        QTRY_COMPARE(m_shell->state(), DesktopShell::TrayState::Disconnected);
        QCOMPARE(connection()->stage(), TunnelStage::Disconnected);

        // Closing hides the window to the tray; "open the window" brings it back.
        QVERIFY(!window->close());
        QVERIFY(!window->isVisible());
        QVERIFY(m_shell->windowHidden());
        m_shell->openAction()->trigger();
        QVERIFY(window->isVisible());
        QVERIFY(m_service->shown.isEmpty()); // nothing was said while the window could be seen

        // "Тохиргоо" brings a hidden window back with the settings over it.
        QVERIFY(!window->close());
        QVERIFY(!window->isVisible());
        m_shell->settingsAction()->trigger();
        QVERIFY(window->isVisible());
        QTRY_VERIFY(window->findChild<QObject *>(u"settingsSheet"_qs));
        // Asked again while it is open, it stays the one sheet.
        m_shell->settingsAction()->trigger();
        QTest::qWait(100);
        QCOMPARE(window->findChildren<QObject *>(u"settingsSheet"_qs).size(), qsizetype(1));
    }

    // Every stage says in the tray what the screen says; quitting asks first while the tunnel
    // service still holds a tunnel (up, on its way up or down, or recovering).
    void trayShowsEachStageAsTheScreenDoes_data()
    {
        QTest::addColumn<TunnelStage>("stage");
        QTest::addColumn<QString>("label"); // the screen's
        QTest::addColumn<QString>("line");  // the tray's
        QTest::addColumn<DesktopShell::TrayState>("state");
        QTest::addColumn<QString>("toggle");
        QTest::addColumn<bool>("asks");
        using T = DesktopShell::TrayState;
        const QString notConnected = u"Холбогдоогүй"_qs;
        const QString connecting = u"Холбогдож байна…"_qs;
        QTest::newRow("preparing") << TunnelStage::Preparing << notConnected << notConnected << T::Disconnected << u"Холбогдох"_qs << true;
        QTest::newRow("connecting") << TunnelStage::Connecting << connecting << connecting << T::Connecting << u"Холбогдох"_qs << true;
        QTest::newRow("authenticating") << TunnelStage::Authenticating << connecting << connecting << T::Connecting << u"Холбогдох"_qs << true;
        QTest::newRow("connected") << TunnelStage::Connected << u"Холболтын хугацаа"_qs << u"Холбогдсон: mongolia 1"_qs
                                   << T::Connected << u"Салгах"_qs << true;
        QTest::newRow("reconnect") << TunnelStage::Reconnect << notConnected << notConnected << T::Disconnected << u"Холбогдох"_qs << true;
        QTest::newRow("waitingConnection") << TunnelStage::WaitingConnection << notConnected << notConnected << T::Disconnected
                                           << u"Холбогдох"_qs << true;
        QTest::newRow("disconnecting") << TunnelStage::Disconnecting << notConnected << notConnected << T::Disconnected
                                       << u"Холбогдох"_qs << true;
        QTest::newRow("disconnected") << TunnelStage::Disconnected << notConnected << notConnected << T::Disconnected
                                      << u"Холбогдох"_qs << false;
        QTest::newRow("noConnection") << TunnelStage::NoConnection << notConnected << notConnected << T::Disconnected
                                      << u"Холбогдох"_qs << false;
        QTest::newRow("denied") << TunnelStage::Denied << notConnected << notConnected << T::Disconnected << u"Холбогдох"_qs << false;
        QTest::newRow("exiting") << TunnelStage::Exiting << notConnected << notConnected << T::Disconnected << u"Холбогдох"_qs << false;
    }

    void trayShowsEachStageAsTheScreenDoes()
    {
        QFETCH(TunnelStage, stage);
        QFETCH(QString, label);
        QFETCH(QString, line);
        QFETCH(DesktopShell::TrayState, state);
        QFETCH(QString, toggle);
        QFETCH(bool, asks);
        open(true);
        QTRY_VERIFY(m_app->tunnel);
        m_app->tunnel->report(stage);
        QCOMPARE(text("stageLabel"), label);
        QCOMPARE(m_shell->state(), state);
        QCOMPARE(m_shell->stateAction()->text(), line);
        QCOMPARE(m_shell->trayIcon().toolTip(), u"TIRVO VPN — "_qs + line);
        QCOMPARE(m_shell->toggleAction()->text(), toggle);
        if (stage == TunnelStage::Reconnect)
            trayPicture(u"shell-3-tray-reconnect.png"_qs);

        QSignalSpy quit(m_shell.get(), &DesktopShell::quitRequested);
        m_shell->quitAction()->trigger();
        if (asks) {
            QTRY_VERIFY(shows("quitDialog"));
            click(item("quitCancel"));
            QTRY_VERIFY(!shows("quitDialog"));
        }
        QCOMPARE(quit.size(), asks ? 0 : 1);
    }

    // The tray drives the session's connection with no window and no main screen built:
    // connect, tell (nobody can see a window), disconnect.
    void trayWorksWithoutTheMainScreen()
    {
        serveOneServer();
        m_shell = std::make_unique<DesktopShell>(&m_app->root, nullptr, m_notifier.get(), true);
        m_app->root.start();
        QTRY_VERIFY(connection());
        QTRY_VERIFY(connection()->hasConfig() && !connection()->busy());
        QTRY_VERIFY(m_shell->toggleAction()->isEnabled());
        QCOMPARE(m_shell->toggleAction()->text(), u"Холбогдох"_qs);

        m_shell->toggleAction()->trigger();
        QTRY_VERIFY(m_app->tunnel && m_app->tunnel->starts.size() == 1);
        m_app->tunnel->report(TunnelStage::Connecting);
        m_app->tunnel->report(TunnelStage::Connected);
        QTRY_VERIFY(!connection()->busy());
        QCOMPARE(m_shell->state(), DesktopShell::TrayState::Connected);
        QCOMPARE(menuTexts(),
                 (QStringList{u"Холбогдсон: mongolia 1 (inert)"_qs, u"Салгах"_qs, u"Цонхыг нээх"_qs, u"Тохиргоо"_qs, u"Програмыг хаах"_qs}));
        QTRY_COMPARE(bodies(), QStringList{u"VPN холбогдлоо: mongolia 1"_qs});

        m_shell->toggleAction()->trigger();
        QTRY_COMPARE(m_app->tunnel->stops, 1);
        QTRY_COMPARE(m_shell->state(), DesktopShell::TrayState::Disconnected);
        QCOMPARE(m_shell->toggleAction()->text(), u"Холбогдох"_qs);
        QTest::qWait(50);
        QCOMPARE(bodies(), QStringList{u"VPN холбогдлоо: mongolia 1"_qs}); // asked for: no drop notice
    }

    void withoutTrayClosingCloses()
    {
        open(false);
        QSignalSpy quit(m_shell.get(), &DesktopShell::quitRequested);
        QVERIFY(window->close());
        QVERIFY(!window->isVisible());
        QCOMPARE(quit.size(), 0); // the application's own last-window rule ends it, as before
    }

    void quittingWithATunnelUpAsks_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<int>("stops");
        QTest::addColumn<bool>("quits");
        QTest::newRow("disconnect and quit") << QByteArray("quitDisconnect") << 1 << true;
        QTest::newRow("quit keeping the tunnel") << QByteArray("quitKeep") << 0 << true;
        QTest::newRow("cancel") << QByteArray("quitCancel") << 0 << false;
    }

    void quittingWithATunnelUpAsks()
    {
        QFETCH(QByteArray, button);
        QFETCH(int, stops);
        QFETCH(bool, quits);
        open(true);
        connectFromTray();
        window->close();
        QSignalSpy quit(m_shell.get(), &DesktopShell::quitRequested);

        m_shell->quitAction()->trigger();
        QVERIFY(window->isVisible()); // the question needs the window
        QTRY_VERIFY(shows("quitDialog"));
        QCOMPARE(text("quitTitle"), u"VPN холбогдсон байна"_qs);
        if (button == "quitDisconnect")
            ViewDriver::screenshot(QStringLiteral(TIRVO_ARTIFACTS_DIR), u"shell-1-quit-question.png"_qs);
        click(item(button.constData()));
        QTRY_VERIFY(!shows("quitDialog"));
        QTRY_COMPARE(quit.size(), quits ? 1 : 0);
        QTest::qWait(50);
        QCOMPARE(quit.size(), quits ? 1 : 0);
        QCOMPARE(m_app->tunnel->stops, stops);
    }

    void quittingWithoutATunnelDoesNotAsk()
    {
        open(true);
        QSignalSpy quit(m_shell.get(), &DesktopShell::quitRequested);
        m_shell->quitAction()->trigger();
        QCOMPARE(quit.size(), 1);
        QVERIFY(!shows("quitDialog"));
    }

    // Told only while the window is hidden: a connect, a drop nobody asked for, and a cut
    // with its reason, which takes the place of the plain drop notice.
    void notificationsWhileHidden()
    {
        open(true);
        connectFromTray();
        QTest::qWait(100);
        QVERIFY(m_service->shown.isEmpty()); // the window is in view

        window->close(); // to the tray
        m_shell->toggleAction()->trigger(); // asked for: no notice
        QTRY_COMPARE(m_shell->state(), DesktopShell::TrayState::Disconnected);
        connectFromTray();
        QTRY_COMPARE(bodies(), (QStringList{u"VPN холбогдлоо: mongolia 1"_qs}));
        const auto &first = m_service->shown.first();
        QCOMPARE(first.summary, u"TIRVO VPN"_qs);
        QCOMPARE(first.icon, u"tirvo-vpn"_qs);
        QCOMPARE(first.replaces, 0u);

        // A handshake gone stale and back is no new connection.
        m_app->tunnel->report(TunnelStage::Reconnect);
        m_app->tunnel->report(TunnelStage::Connected);
        // The tunnel falls on its own.
        m_app->tunnel->report(TunnelStage::Disconnected);
        QTRY_COMPARE(bodies(), (QStringList{u"VPN холбогдлоо: mongolia 1"_qs, u"VPN холболт тасарлаа."_qs}));

        // The device is removed from the account while connected.
        connectFromTray();
        QTRY_COMPARE(m_service->shown.size(), 3);
        m_app->server.writeToStreams("data: {\"event\":\"device_revoked\"}\n");
        QTRY_COMPARE(m_service->shown.last().body, kDeviceRemoved);
        QTest::qWait(100);
        // The kill switch (on by default) keeps blocking after the client's own stop, and says
        // so as the tunnel goes; the reason comes in its place, so that one notification stays.
        QCOMPARE(bodies().mid(3), (QStringList{kBlocked, kDeviceRemoved}));
        QCOMPARE(m_service->shown.last().replaces, m_service->shown.at(3).id);
        QCOMPARE(m_app->tunnel->stops, 2);
        QCOMPARE(m_app->tunnel->stopsKeepingBlock.last(), true);

        // The tray says it blocks, and its "Салгах" lifts the block, as the window's does.
        QCOMPARE(m_shell->state(), DesktopShell::TrayState::Blocking);
        QCOMPARE(menuTexts().mid(0, 2), (QStringList{u"Интернэт хаалттай: VPN тасарсан (inert)"_qs, u"Салгах"_qs}));
        QCOMPARE(m_shell->trayIcon().toolTip(), u"TIRVO VPN — Интернэт хаалттай: VPN тасарсан"_qs);
        // The menu as the tray shows it, with the blocking icon beside it.
        trayPicture(u"shell-2-tray-blocking.png"_qs);
        m_shell->toggleAction()->trigger();
        QTRY_COMPARE(m_app->tunnel->stops, 3);
        QCOMPARE(m_app->tunnel->stopsKeepingBlock.last(), false);
        QTRY_COMPARE(m_shell->state(), DesktopShell::TrayState::Disconnected);
        QCOMPARE(m_app->tunnel->starts.size(), 3); // lifted, not connected again
    }

    // The tunnel service gone: the tray knows nothing of the tunnel, says the service cannot
    // be reached, and its toggle tries again.
    void trayWhileTheServiceIsLost()
    {
        open(true);
        connectFromTray();
        m_app->tunnel->reportLost(u"VPN үйлчилгээтэй холболт тасарлаа."_qs);
        QCOMPARE(m_shell->state(), DesktopShell::TrayState::ServiceLost);
        QCOMPARE(menuTexts().mid(0, 2),
                 (QStringList{u"VPN үйлчилгээтэй холбогдож чадахгүй байна (inert)"_qs, u"Дахин оролдох"_qs}));
        m_app->tunnel->reachError = u"VPN үйлчилгээ ажиллахгүй байна."_qs;
        m_shell->toggleAction()->trigger();
        QTRY_COMPARE(m_app->tunnel->reaches, 1);
        QTRY_VERIFY(m_shell->toggleAction()->isEnabled()); // the attempt has ended
        QCOMPARE(m_shell->state(), DesktopShell::TrayState::ServiceLost);
        m_app->tunnel->reachError.reset();
        m_shell->toggleAction()->trigger();
        QTRY_COMPARE(m_app->tunnel->reaches, 2);
        QTRY_COMPARE(m_shell->state(), DesktopShell::TrayState::Connected);
        QCOMPARE(m_app->tunnel->stops, 0);
    }
};

QTEST_MAIN(TestDesktopShell)
#include "tst_desktop_shell.moc"
