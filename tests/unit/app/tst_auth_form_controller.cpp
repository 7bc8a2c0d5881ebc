/*
 * Drives the sign-in form without a window, from the typed fields through the HTTP request that
 * login sends to the screen the root ends up on. Each test gets a new app and a new form, and the
 * app must have reached the sign-in screen before the form is given its root. A test scripts the
 * server's reply first, calls login, which returns while the form is still loading, and then waits
 * for loading to end or the screen to change.
 */
#include "app/controllers/auth_form_controller.h"
#include "core/services/auth_service.h"
#include "fixtures/test_app.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tirvo;
using test::TestApp;
using Response = test::TlsTestServer::Response;

class TestAuthFormController : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestApp> m_app;
    std::unique_ptr<AuthFormController> m_form;

private slots:
    void init()
    {
        m_app = std::make_unique<TestApp>();
        m_app->root.start();
        QTRY_COMPARE(m_app->root.screen(), AppRootController::SignIn);
        m_form = std::make_unique<AuthFormController>();
        m_form->setRoot(&m_app->root);
    }

    void cleanup()
    {
        // The form was given the address of the root inside m_app, so it has to go before the app
        // does.
        m_form.reset();
        m_app.reset();
    }

    void signsInWithTrimmedEmailAndExactPassword()
    {
        m_app->server.setResponse("POST", "/api/v1/auth/login",
                                  Response::json(200, R"({"token":"t","email":"bat@example.mn","expires_at":"2030-01-01T00:00:00Z"})"));
        m_form->setEmail(u"  bat@example.mn \t"_qs);
        m_form->setPassword(u" secret pw "_qs);
        m_form->login();
        QVERIFY(m_form->loading());
        QTRY_COMPARE(m_app->root.screen(), AppRootController::SignedIn);
        QVERIFY(!m_form->loading());
        // The blanks and the tab around the email are gone, but those around the password are
        // kept, since a blank can be part of a password.
        QCOMPARE(m_app->server.requests().first().body,
                 QByteArray(R"({"email":"bat@example.mn","password":" secret pw "})"));
    }

    void refusalShowsOnTheMessageLineAndClearsAtTheNextTry()
    {
        m_app->server.setResponse("POST", "/api/v1/auth/login", Response::json(401, R"({"error":"invalid email or password"})"));
        m_form->login(); // empty fields go to the backend as they are
        QTRY_VERIFY(!m_form->loading());
        QCOMPARE(m_form->error(), u"Имэйл эсвэл нууц үг буруу байна"_qs);
        QCOMPARE(m_app->server.requests().first().body, QByteArray(R"({"email":"","password":""})"));

        // An HTML page from a gateway is not the JSON the login expects, so the user must read
        // about a bad reply, not about a wrong password.
        m_app->server.setResponse("POST", "/api/v1/auth/login", Response{502, {{"Content-Type", "text/html"}}, "<html>"});
        m_form->login();
        QVERIFY(m_form->error().isEmpty()); // cleared as the attempt starts
        QTRY_VERIFY(!m_form->loading());
        QCOMPARE(m_form->error(), u"Серверээс буруу хариу ирлээ"_qs);
        QCOMPARE(m_app->root.screen(), AppRootController::SignIn);
    }

    void transportFailureShowsItsOwnText()
    {
        m_app->server.pauseListening();
        m_form->login();
        QTRY_VERIFY(!m_form->loading());
        // The message opens with a fixed text and goes on with the reason for the failure. Just
        // the word "refused" is looked for there, in either case, so the rest of the wording is
        // free to differ.
        QVERIFY2(m_form->error().startsWith(u"Сервертэй холбогдож чадсангүй."_qs), qPrintable(m_form->error()));
        QVERIFY2(m_form->error().contains(u"refused", Qt::CaseInsensitive), qPrintable(m_form->error()));
        // Nothing was stored, and the next try works once the backend is back.
        QVERIFY(!m_app->store->values.contains(u"auth_session"_qs));
        m_app->server.resumeListening();
        m_app->server.setResponse("POST", "/api/v1/auth/login",
                                  Response::json(200, R"({"token":"t","email":"bat@example.mn","expires_at":"2030-01-01T00:00:00Z"})"));
        m_form->login();
        QTRY_COMPARE(m_app->root.screen(), AppRootController::SignedIn);
    }

    void passwordVisibilityIsFrozenWhileSigningIn()
    {
        QVERIFY(m_form->obscurePassword());
        m_form->togglePasswordVisibility();
        QVERIFY(!m_form->obscurePassword());
        // Stream mode leaves the reply open, so the login stays under way for the rest of this
        // test.
        m_app->server.setResponse("POST", "/api/v1/auth/login", Response{200, {}, {}, Response::Mode::Stream});
        m_form->login();
        QVERIFY(m_form->loading());
        m_form->togglePasswordVisibility();
        QVERIFY(!m_form->obscurePassword());
        m_form->login(); // a second click while busy does nothing
        QTRY_COMPARE(m_app->server.requests().size(), 1);
        // A second request would need a moment to arrive; without this pause the count could be
        // read too early and pass by luck.
        QTest::qWait(50);
        QCOMPARE(m_app->server.requests().size(), 1);
    }

    void policyLink()
    {
        m_form->setEmail(u"kept"_qs);
        // browserOpens has not been set yet, so the opening fails, though the address is still
        // recorded as asked for.
        m_form->openPolicy();
        QTRY_COMPARE(m_form->error(), u"Холбоос нээхэд алдаа гарлаа"_qs);
        QCOMPARE(m_app->openedUrls, QStringList{u"https://tirvo.example/policy"_qs});
        QCOMPARE(m_form->email(), u"kept"_qs);
        QVERIFY(!m_form->loading());

        AuthFormController fresh;
        m_app->browserOpens = true;
        fresh.setRoot(&m_app->root);
        fresh.openPolicy();
        // Two, because the list still holds the address the first form asked for.
        QTRY_COMPARE(m_app->openedUrls.size(), 2);
        QTest::qWait(20);
        QVERIFY(fresh.error().isEmpty());
    }

    void formThatIsGoneChangesNothing()
    {
        m_app->server.setResponse("POST", "/api/v1/auth/login", Response::json(401, R"({"error":"x"})"));
        m_form->login();
        m_form.reset();
        QTRY_COMPARE(m_app->server.requests().size(), 1);
        QTest::qWait(100); // the answer arrives for a form that is gone, and is dropped
        QCOMPARE(m_app->root.screen(), AppRootController::SignIn);
    }
};

// The guiless main makes a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestAuthFormController)
#include "tst_auth_form_controller.moc"
