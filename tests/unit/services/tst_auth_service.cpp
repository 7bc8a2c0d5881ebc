/*
 * Checks how AuthService keeps one session in two places, in memory and as JSON text in the secure
 * store. Logins go through a real ApiClient to a TlsTestServer, while the store and the clock are
 * fakes that the tests fill, read or make fail. The cases run from login through restore to logout
 * and fix which place still holds the session when a step fails. The service is given plain
 * pointers to client, store and clock, so it has to be destroyed before them.
 */
#include "core/services/api_client.h"
#include "core/services/auth_service.h"
#include "fixtures/fake_clock.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "fixtures/tls_test_server.h"

#include <QtTest>

using namespace tirvo;
using test::errorOf;
using test::TlsTestServer;

namespace {
const QString kKey = QStringLiteral("auth_session");
// The form AuthService writes, with milliseconds in the expiry. The server's reply says 10:00:00Z,
// so a login that stored the raw reply would not match.
const QString kStored = QStringLiteral(R"({"token":"tok-1","email":"bat@example.mn","expires_at":"2026-05-01T10:00:00.000Z"})");
} // namespace

class TestAuthService : public QObject
{
    Q_OBJECT

    std::unique_ptr<TlsTestServer> m_server;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<test::InMemorySecureStore> m_store;
    std::unique_ptr<test::FakeClock> m_clock;
    // Declared last and so destroyed first, before the objects it points to.
    std::unique_ptr<AuthService> m_auth;

private slots:
    void init()
    {
        m_server = std::make_unique<TlsTestServer>();
        m_api = std::make_unique<ApiClient>(m_server->origin(), QList<QSslCertificate>{TlsTestServer::certificate()});
        m_store = std::make_unique<test::InMemorySecureStore>();
        // The time lies between the two expiries used in restore_data(): 2026-03-31 is past and
        // 2026-05-01 is still ahead.
        m_clock = std::make_unique<test::FakeClock>(DateTime::parse(u"2026-04-01T00:00:00Z"));
        m_auth = std::make_unique<AuthService>(m_api.get(), m_store.get(), m_clock.get());
    }

    void cleanup()
    {
        // The service goes before the client it uses. Store and clock stay until the next init()
        // replaces them, when no service points to them any more.
        m_auth.reset();
        m_api.reset();
        m_server.reset();
    }

    void loginKeepsAndStoresTheSession()
    {
        m_server->setResponse("POST", "/api/v1/auth/login",
                              TlsTestServer::Response::json(200, R"({"token":"tok-1","email":"bat@example.mn","expires_at":"2026-05-01T10:00:00Z"})"));
        const AuthSession s = test::await(m_auth->login(u"bat@example.mn"_qs, u"secret-pw"_qs));
        QCOMPARE(m_auth->session(), std::optional(s));
        QCOMPARE(m_store->values.value(kKey), kStored);
    }

    void refusedLoginChangesNothing()
    {
        m_server->setResponse("POST", "/api/v1/auth/login",
                              TlsTestServer::Response::json(401, R"({"error":"invalid email or password"})"));
        const auto e = errorOf<ApiException>(m_auth->login(u"bat@example.mn"_qs, u"wrong"_qs));
        QVERIFY(e);
        QCOMPARE(e->message(), u"Имэйл эсвэл нууц үг буруу байна"_qs);
        QVERIFY(!m_auth->session());
        QVERIFY(m_store->values.isEmpty());
    }

    // The session is in memory although its write failed: login reports the store's error, but
    // session() is already set. A caller must not take the error to mean signed out.
    void storeFailureFailsLoginWithTheSessionHeld()
    {
        m_server->setResponse("POST", "/api/v1/auth/login",
                              TlsTestServer::Response::json(200, R"({"token":"tok-1","email":"bat@example.mn","expires_at":"2026-05-01T10:00:00Z"})"));
        m_store->failWrites = true;
        QVERIFY(errorOf<SecureStoreError>(m_auth->login(u"bat@example.mn"_qs, u"pw"_qs)));
        QVERIFY(m_auth->session());
    }

    void restore_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<bool>("restored");
        QTest::addColumn<bool>("entryKept");
        QTest::newRow("nothing stored") << std::optional<QString>() << false << false;
        QTest::newRow("valid") << std::optional(kStored) << true << true;
        // Moves the expiry to 2026-03-31 10:00, fourteen hours before the clock's time. The
        // restore answers false without an error and also removes the entry.
        QTest::newRow("expired") << std::optional(QString(kStored).replace(u"2026-05-01"_qs, u"2026-03-31"_qs))
                                 << false << false;
    }

    void restore()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(bool, restored);
        QFETCH(bool, entryKept);
        if (stored)
            m_store->values.insert(kKey, *stored);
        QCOMPARE(test::await(m_auth->restoreSession()), restored);
        QCOMPARE(m_auth->session().has_value(), restored);
        QCOMPARE(m_store->values.contains(kKey), entryKept);
        // The stored text must survive reading and writing unchanged.
        if (restored)
            QCOMPARE(m_auth->session()->toJsonText(), kStored);
    }

    // Unlike an absent or expired entry, which just restores nothing, a damaged one fails with a
    // text that says what is wrong with it.
    void damagedEntryIsAClearError_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("error");
        QTest::newRow("not JSON") << u"{token"_qs << u"Malformed reply: not valid JSON (at byte 3)"_qs;
        QTest::newRow("not an object") << u"[]"_qs << u"Malformed reply: the JSON value is not an object"_qs;
        QTest::newRow("key missing") << uR"({"token":"t","email":"e"})"_qs
                                     << uR"(Malformed reply: "expires_at" must be a string, it is missing)"_qs;
        QTest::newRow("bad expiry") << uR"({"token":"t","email":"e","expires_at":"soon"})"_qs
                                    << uR"(Malformed reply: "expires_at" must be a date-time text, got "soon")"_qs;
    }

    void damagedEntryIsAClearError()
    {
        QFETCH(QString, stored);
        QFETCH(QString, error);
        m_store->values.insert(kKey, stored);
        const auto e = errorOf<MalformedReplyError>(m_auth->restoreSession());
        QVERIFY(e);
        QCOMPARE(e->text(), error);
        QVERIFY(!m_auth->session());
    }

    void unreadableStoreFailsRestore()
    {
        m_store->failReads = true;
        QVERIFY(errorOf<SecureStoreError>(m_auth->restoreSession()));
    }

    void logoutForgetsBeforeItsFirstWait()
    {
        m_store->values.insert(kKey, kStored);
        QVERIFY(test::await(m_auth->restoreSession()));

        // The call itself runs up to its first wait, so the session is gone from memory before
        // anything is awaited, while the entry is still stored.
        auto pending = m_auth->logout();
        QVERIFY(!m_auth->session());             // gone at once
        QVERIFY(m_store->values.contains(kKey)); // the store follows one wait later
        test::await(std::move(pending));
        QVERIFY(!m_store->values.contains(kKey));

        m_store->values.insert(kKey, kStored);
        QVERIFY(test::await(m_auth->restoreSession()));
        // A failing removal is reported, but the session in memory is dropped all the same.
        m_store->failRemoves = true;
        QVERIFY(errorOf<SecureStoreError>(m_auth->logout()));
        QVERIFY(!m_auth->session());
    }
};

QTEST_GUILESS_MAIN(TestAuthService)
#include "tst_auth_service.moc"
