#include "app/controllers/app_root_controller.h"
#include "app/controllers/auth_form_controller.h"
#include "app/session/app_services.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "core/services/device_service.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fixed_device_info.h"
#include "fixtures/scripted_tunnel_controller.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "fixtures/tls_test_server.h"
#include "platform/keychain_secure_store.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QtTest>

using namespace tirvo;

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");

QString defaultCollection()
{
    const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            kSecrets, u"/org/freedesktop/secrets"_qs, u"org.freedesktop.Secret.Service"_qs, u"ReadAlias"_qs)
                                                                  << u"default"_qs);
    return reply.arguments().value(0).value<QDBusObjectPath>().path();
}

// Locks the collection as a screen locker or a user would; no prompt is needed for that.
bool lockDefaultCollection()
{
    QDBusMessage lock = QDBusMessage::createMethodCall(kSecrets, u"/org/freedesktop/secrets"_qs,
                                                       u"org.freedesktop.Secret.Service"_qs, u"Lock"_qs);
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(defaultCollection())});
    return QDBusConnection::sessionBus().call(lock).type() == QDBusMessage::ReplyMessage;
}

// A Secret Service secret: (session, parameters, value, content type).
struct Secret
{
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument &operator<<(QDBusArgument &out, const Secret &secret)
{
    out.beginStructure();
    out << secret.session << secret.parameters << secret.value << secret.contentType;
    out.endStructure();
    return out;
}

const QDBusArgument &operator>>(const QDBusArgument &in, Secret &secret)
{
    in.beginStructure();
    in >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    in.endStructure();
    return in;
}

// Unlocking asks for the password through a prompter, and there is none here; the keyring
// daemon's own unlock-with-password call does what the prompter would, with the (empty)
// password the fixture gave the collection.
bool unlockDefaultCollection()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage open = QDBusMessage::createMethodCall(kSecrets, u"/org/freedesktop/secrets"_qs,
                                                       u"org.freedesktop.Secret.Service"_qs, u"OpenSession"_qs);
    open << u"plain"_qs << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = bus.call(open);
    if (opened.type() != QDBusMessage::ReplyMessage)
        return false;
    const QDBusObjectPath session = opened.arguments().value(1).value<QDBusObjectPath>();

    qDBusRegisterMetaType<Secret>();
    QDBusMessage unlock = QDBusMessage::createMethodCall(kSecrets, u"/org/freedesktop/secrets"_qs,
                                                         u"org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"_qs,
                                                         u"UnlockWithMasterPassword"_qs);
    unlock << QVariant::fromValue(QDBusObjectPath(defaultCollection()))
           << QVariant::fromValue(Secret{session, {}, QByteArrayLiteral("\n"), u"text/plain"_qs});
    const QDBusMessage answer = bus.call(unlock);
    if (answer.type() != QDBusMessage::ReplyMessage)
        qWarning("unlock: %s", qPrintable(answer.errorMessage()));
    return answer.type() == QDBusMessage::ReplyMessage;
}

const QString kKeyringMessage =
        QStringLiteral("Түлхүүрийн санд (keyring) хандаж чадсангүй. Түгжээг нь нээгээд дахин оролдоно уу.");

// The application's services on the real keychain under `service`, a test backend and fakes
// for the rest.
std::unique_ptr<AppServices> keychainServices(const QString &service, const QString &origin,
                                              KeychainSecureStore **keychain)
{
    AppServices::Platform platform;
    platform.clock = std::make_unique<test::FakeClock>();
    auto store = std::make_unique<KeychainSecureStore>(service);
    *keychain = store.get();
    platform.store = std::move(store);
    platform.deviceInfo = std::make_unique<test::FixedDeviceInfo>();
    platform.makeTunnelController = [](Clock *) -> std::unique_ptr<TunnelController> {
        return std::make_unique<test::ScriptedTunnelController>();
    };
    return std::make_unique<AppServices>(std::move(platform), origin, u"mn.tirvo.vpn.tunnel"_qs,
                                         HttpClientPolicy({test::TlsTestServer::certificate()}));
}

void answerLogins(test::TlsTestServer &server)
{
    server.setResponse("POST", "/api/v1/auth/login",
                       test::TlsTestServer::Response::json(
                               200, R"({"token":"tok-new","email":"bat@example.mn","expires_at":"2030-01-01T00:00:00Z"})"));
}

} // namespace

Q_DECLARE_METATYPE(Secret)

// Runs against the real Secret Service; CTest starts it through tests/fixtures/with-keyring.
class TestKeychainSecureStore : public QObject
{
    Q_OBJECT

    // Tests of the real keyring run in the private session that tests/fixtures/with-keyring
    // starts; the run without any keyring service has tests of its own.
    static bool keyringHere() { return qEnvironmentVariable("TIRVO_TEST_KEYRING") == u"1"; }

    // Signs in through the form while the keyring cannot keep the session: the form says
    // why, and the window stays on the sign-in screen.
    static void signInStoppedByTheKeyring(AppRootController &root, AuthFormController &form)
    {
        form.setRoot(&root);
        form.setEmail(u"bat@example.mn"_qs);
        form.setPassword(u"pw"_qs);
        form.login();
        QTRY_VERIFY_WITH_TIMEOUT(!form.loading(), 15000);
        QCOMPARE(form.error(), kKeyringMessage);
        QCOMPARE(root.screen(), AppRootController::SignIn);
    }

private slots:
    void init()
    {
        const bool withoutService = QByteArray(QTest::currentTestFunction()) == "withoutAKeyringService";
        if (withoutService && qEnvironmentVariable("TIRVO_TEST_NO_KEYRING") != u"1")
            QSKIP("runs in a session without any keyring service (tst_keychain_secure_store_without_service)");
        if (!withoutService && !keyringHere())
            QSKIP("needs the private keyring session that tests/fixtures/with-keyring starts");
    }

    void keysSurviveAcrossStoreInstances()
    {
        const QString service = QStringLiteral("TIRVO VPN test %1").arg(QCoreApplication::applicationPid());
        const QStringList keys{u"auth_session"_qs, u"device_id"_qs, u"wg_conf"_qs, u"wg_name"_qs};
        {
            KeychainSecureStore writer(service);
            for (const QString &key : keys)
                test::await(writer.write(key, key + u" → значение"_qs));
        }
        KeychainSecureStore reader(service);
        for (const QString &key : keys)
            QCOMPARE(test::await(reader.read(key)), std::optional(key + u" → значение"_qs));

        test::await(reader.write(u"wg_conf"_qs, u"second"_qs));
        QCOMPARE(test::await(reader.read(u"wg_conf"_qs)), std::optional(u"second"_qs));

        for (const QString &key : keys) {
            test::await(reader.remove(key));
            QCOMPARE(test::await(reader.read(key)), std::nullopt);
        }
        test::await(reader.remove(u"never_written"_qs)); // deleting a missing key succeeds

        // Another service's entries are not this one's.
        KeychainSecureStore other(service + u" other"_qs);
        test::await(other.write(u"device_id"_qs, u"x"_qs));
        QCOMPARE(test::await(reader.read(u"device_id"_qs)), std::nullopt);
        test::await(other.remove(u"device_id"_qs));
    }

    // A locked keyring whose unlock prompt cannot be shown is a failed read: the identifier
    // is not replaced and start-up explains instead of signing out.
    void lockedKeyringIsAFailedRead()
    {
        const QString service = QStringLiteral("TIRVO VPN locked %1").arg(QCoreApplication::applicationPid());
        AppServices::Platform platform;
        platform.clock = std::make_unique<test::FakeClock>();
        auto store = std::make_unique<KeychainSecureStore>(service);
        KeychainSecureStore *keychain = store.get();
        platform.store = std::move(store);
        platform.deviceInfo = std::make_unique<test::FixedDeviceInfo>();
        platform.makeTunnelController = [](Clock *) -> std::unique_ptr<TunnelController> {
            return std::make_unique<test::ScriptedTunnelController>();
        };
        AppServices services(std::move(platform), u"https://127.0.0.1:9"_qs, u"mn.tirvo.vpn.tunnel"_qs);

        const QString session = QStringLiteral(R"({"token":"t","email":"a@b.mn","expires_at":"2030-01-01T00:00:00.000Z"})");
        test::await(keychain->write(u"device_id"_qs, u"kept-id"_qs));
        test::await(keychain->write(u"auth_session"_qs, session));

        QVERIFY(lockDefaultCollection());
        const auto readError = test::errorOf<SecureStoreError>(keychain->read(u"device_id"_qs));
        QVERIFY(readError);
        QVERIFY2(readError->text().contains(u"locked"), qPrintable(readError->text()));
        QVERIFY(test::errorOf<SecureStoreError>(services.devices()->deviceId()));
        // An entry that was never written reads as failed too while locked: we cannot know.
        QVERIFY(test::errorOf<SecureStoreError>(keychain->read(u"never_written"_qs)));

        AppRootController root(&services, nullptr, u"https://tirvo.example"_qs);
        root.start();
        QTRY_VERIFY_WITH_TIMEOUT(root.ready(), 15000);
        QCOMPARE(root.screen(), AppRootController::SignIn);
        QVERIFY(!root.startupError().isEmpty());

        QVERIFY(unlockDefaultCollection());
        QCOMPARE(test::await(keychain->read(u"device_id"_qs)), std::optional(u"kept-id"_qs));
        QCOMPARE(test::await(services.devices()->deviceId()), u"kept-id"_qs);
        QCOMPARE(test::await(keychain->read(u"auth_session"_qs)), std::optional(session)); // not signed out
        QCOMPARE(test::await(keychain->read(u"never_written"_qs)), std::nullopt);         // a real absence

        for (const QString &key : {u"device_id"_qs, u"auth_session"_qs})
            test::await(keychain->remove(key));
        services.dispose();
    }

    // The keyring is locked between start-up and signing in: the form says so, the session
    // is not half-kept, the identifier stays, and the next try after unlocking signs in.
    void lockedWhileSigningIn()
    {
        test::TlsTestServer server;
        answerLogins(server);
        KeychainSecureStore *keychain = nullptr;
        const auto services = keychainServices(
                QStringLiteral("TIRVO VPN sign-in %1").arg(QCoreApplication::applicationPid()), server.origin(), &keychain);
        AppRootController root(services.get(), nullptr, u"https://tirvo.example"_qs);
        root.start();
        QTRY_VERIFY_WITH_TIMEOUT(root.ready(), 15000);
        QCOMPARE(root.screen(), AppRootController::SignIn);
        const std::optional<QString> deviceId = test::await(keychain->read(u"device_id"_qs));
        QVERIFY(deviceId && !deviceId->isEmpty());

        QVERIFY(lockDefaultCollection());
        AuthFormController form;
        signInStoppedByTheKeyring(root, form);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(unlockDefaultCollection());
        QCOMPARE(test::await(keychain->read(u"device_id"_qs)), deviceId);
        QCOMPARE(test::await(keychain->read(u"auth_session"_qs)), std::nullopt);
        form.login();
        QTRY_COMPARE_WITH_TIMEOUT(root.screen(), AppRootController::SignedIn, 15000);
        QVERIFY(test::await(keychain->read(u"auth_session"_qs)).value_or(QString()).contains(u"tok-new"_qs));
        QCOMPARE(services->api()->deviceId(), deviceId);

        for (const QString &key : {u"device_id"_qs, u"auth_session"_qs})
            test::await(keychain->remove(key));
        services->dispose();
    }

    // No keyring service at all (its daemon gone, or none installed): every call fails
    // rather than reading as empty, start-up explains on the sign-in form, and signing in
    // says the same instead of pretending to keep the session.
    void withoutAKeyringService()
    {
        KeychainSecureStore bare(u"TIRVO VPN none"_qs);
        QVERIFY(test::errorOf<SecureStoreError>(bare.read(u"device_id"_qs)));
        QVERIFY(test::errorOf<SecureStoreError>(bare.write(u"device_id"_qs, u"x"_qs)));

        test::TlsTestServer server;
        answerLogins(server);
        KeychainSecureStore *keychain = nullptr;
        const auto services = keychainServices(u"TIRVO VPN none"_qs, server.origin(), &keychain);
        AppRootController root(services.get(), nullptr, u"https://tirvo.example"_qs);
        root.start();
        QTRY_VERIFY_WITH_TIMEOUT(root.ready(), 15000);
        QCOMPARE(root.screen(), AppRootController::SignIn);
        QCOMPARE(root.startupError(), kKeyringMessage);

        AuthFormController form;
        signInStoppedByTheKeyring(root, form);
        if (QTest::currentTestFailed())
            return;
        services->dispose();
    }
};

QTEST_GUILESS_MAIN(TestKeychainSecureStore)
#include "tst_keychain_secure_store.moc"
