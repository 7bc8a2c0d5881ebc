#include "app/user_settings.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/services/vpn_service.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "fixtures/test_app.h"

#include <QtTest>

using namespace tirvo;
using test::TestApp;

Q_DECLARE_METATYPE(std::optional<QString>)

class TestAppRootController : public QObject
{
    Q_OBJECT

private slots:
    void startUp_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<bool>("failReads");
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("entryKept");
        QTest::addColumn<bool>("explained");
        QTest::newRow("nothing stored") << std::optional<QString>() << false << int(AppRootController::SignIn) << false << false;
        QTest::newRow("valid session") << std::optional(TestApp::storedSession()) << false
                                       << int(AppRootController::SignedIn) << true << false;
        QTest::newRow("expired session") << std::optional(TestApp::storedSession(u"2025-01-01T00:00:00.000Z"_qs)) << false
                                         << int(AppRootController::SignIn) << false << false;
        QTest::newRow("damaged session") << std::optional(u"{\"token\":"_qs) << false << int(AppRootController::SignIn)
                                         << false << false;
        QTest::newRow("unreadable store") << std::optional(TestApp::storedSession()) << true
                                          << int(AppRootController::SignIn) << true << true;
    }

    void startUp()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(bool, failReads);
        QFETCH(int, screen);
        QFETCH(bool, entryKept);
        QFETCH(bool, explained);
        TestApp app;
        if (stored)
            app.store->values.insert(u"auth_session"_qs, *stored);
        app.store->failReads = failReads;
        QCOMPARE(app.root.screen(), AppRootController::Splash);

        app.root.start();
        QTRY_VERIFY(app.root.ready());
        QCOMPARE(int(app.root.screen()), screen);
        QCOMPARE(app.store->values.contains(u"auth_session"_qs), entryKept);
        QCOMPARE(!app.root.startupError().isEmpty(), explained);
        if (explained)
            QCOMPARE(app.root.startupError(),
                     u"Түлхүүрийн санд (keyring) хандаж чадсангүй. Түгжээг нь нээгээд дахин оролдоно уу."_qs);
        // Start-up never asks the backend anything; it asks the store for the device's id and
        // the session together, not one round trip after the other.
        QVERIFY(app.server.requests().isEmpty());
        QCOMPARE(app.store->mostReadsAtOnce, 2);
        if (!failReads) {
            // The device headers are in place before any screen can send a request.
            QCOMPARE(app.services->api()->deviceName(), std::optional(u"lab-pc.example.mn"_qs));
            QCOMPARE(app.services->api()->deviceId(), app.store->values.value(u"device_id"_qs));
        }
    }

    // The kill switch is on until the user turns it off; the choice is kept for the next run
    // and reaches the tunnel service at once, for the next start.
    void killSwitchSetting()
    {
        TestApp app;
        UserSettings *settings = app.services->settings();
        QVERIFY(settings->killSwitch());
        QVERIFY(app.services->vpn()->killSwitch());
        settings->setKillSwitch(false);
        QVERIFY(!app.services->vpn()->killSwitch());
        const UserSettings nextRun(
                std::make_unique<QSettings>(app.settingsDir.filePath(u"settings.ini"_qs), QSettings::IniFormat));
        QVERIFY(!nextRun.killSwitch());
        settings->setKillSwitch(true);
        QVERIFY(app.services->vpn()->killSwitch());
    }

    void signOutAndInAgain()
    {
        TestApp app;
        app.store->values.insert(u"auth_session"_qs, TestApp::storedSession());
        app.root.start();
        QTRY_COMPARE(app.root.screen(), AppRootController::SignedIn);
        const QPointer<ConnectionController> first = app.root.connection();
        QVERIFY(first);

        app.root.onLogout();
        QCOMPARE(app.root.screen(), AppRootController::SignIn); // at once
        // The session's connection ends with it: at once for what it follows, then deleted.
        QVERIFY(!app.root.connection());
        QCOMPARE(first->state(), ConnectionController::State::SignedOut);
        QTRY_VERIFY(!first);
        QVERIFY(!app.services->auth()->session());
        QTRY_VERIFY(!app.store->values.contains(u"auth_session"_qs));

        app.server.setResponse("POST", "/api/v1/auth/login",
                               test::TlsTestServer::Response::json(
                                       200, R"({"token":"t2","email":"bat@example.mn","expires_at":"2030-01-01T00:00:00Z"})"));
        test::await(app.services->auth()->login(u"bat@example.mn"_qs, u"pw"_qs));
        app.root.onAuthChanged();
        QCOMPARE(app.root.screen(), AppRootController::SignedIn);
        QVERIFY(app.root.connection()); // a fresh one for the new session
        // The device headers are still this device's after signing out and in again.
        QTest::qWait(50);
        QVERIFY(!app.store->values.value(u"device_id"_qs).isEmpty());
        QCOMPARE(app.services->api()->deviceId(), std::optional(app.store->values.value(u"device_id"_qs)));
        QCOMPARE(app.services->api()->deviceName(), std::optional(u"lab-pc.example.mn"_qs));
    }
};

QTEST_GUILESS_MAIN(TestAppRootController)
#include "tst_app_root_controller.moc"
