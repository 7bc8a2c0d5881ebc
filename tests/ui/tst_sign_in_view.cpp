// The real QML views, rendered offscreen, driven as a person would: typing, clicking, and
// looking at what is shown. Screenshots land in the build folder's test-artifacts.
#include "app/app_setup.h"
#include "app/error_presenter.h"
#include "core/services/api_client.h"
#include "fixtures/test_app.h"
#include "fixtures/view_driver.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(TirvoPlugin)

using namespace tirvo;
using test::TestApp;
using Response = test::TlsTestServer::Response;

namespace {

const QByteArray kRefused = R"({"error":"invalid email or password"})";
const QByteArray kSession = R"({"token":"t","email":"bat@example.mn","expires_at":"2030-01-01T00:00:00Z"})";

Response pending()
{
    return Response{401, {{"Content-Type", "application/json"}}, {}, Response::Mode::Stream};
}

} // namespace

class TestSignInView : public QObject, protected test::ViewDriver
{
    Q_OBJECT

    std::unique_ptr<TestApp> m_app;
    std::unique_ptr<QQmlApplicationEngine> m_engine;

    void type(const char *field, const QString &text)
    {
        QQuickItem *f = item(field);
        QVERIFY(f);
        f->forceActiveFocus();
        for (const QChar c : text)
            QTest::keyClick(window, c.toLatin1());
    }

    void screenshot(const QString &name) { ViewDriver::screenshot(QStringLiteral(TIRVO_ARTIFACTS_DIR), name, 0); }

private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        app_setup::loadBundledFonts();
        QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering); // as the application
        // One engine, as in the application; each test loads a fresh window into it.
        m_engine = std::make_unique<QQmlApplicationEngine>();
    }

    void init()
    {
        m_app = std::make_unique<TestApp>();
        m_engine->setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&m_app->root)}});
        m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tirvo/Main.qml")));
        QVERIFY(!m_engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().last());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void cleanup()
    {
        delete window;
        window = nullptr;
        QTest::qWait(50); // the signed-in screen's start-up winds down before the services go
        m_app.reset();
    }

    void cleanupTestCase()
    {
        m_engine.reset();
    }

    void signInAsAPersonWould()
    {
        QVERIFY(shows("splashScreen"));
        QVERIFY(shows("splashProgress"));
        QTest::qWait(400); // let the ring draw its arc before the picture
        screenshot(u"1-splash.png"_qs);

        m_app->root.start();
        QTRY_VERIFY(shows("landingScreen"));
        QTRY_VERIFY(shows("signInButton"));
        QVERIFY(!shows("messageLine"));
        // The form opens ready for typing: the e-mail field has the keyboard.
        QTRY_COMPARE(window->activeFocusItem(), item("emailField"));
        screenshot(u"2-sign-in.png"_qs);

        type("emailField", u"  bat@example.mn "_qs);
        type("passwordField", u"pass word"_qs);

        QCOMPARE(item("passwordField")->property("echoMode").toInt(), 2); // bullets
        click(item("passwordToggle"));
        QTRY_COMPARE(item("passwordField")->property("echoMode").toInt(), 0);

        // Signing in: a busy ring in a disabled button, and the show/hide switch off.
        m_app->server.setResponses("POST", "/api/v1/auth/login", {pending(), pending()});
        click(item("signInButton"));
        QTRY_COMPARE(m_app->server.openStreamCount(), 1);
        QVERIFY(shows("buttonProgress"));
        QVERIFY(!item("signInButton")->isEnabled());
        QVERIFY(!item("passwordToggle")->isEnabled());
        QCOMPARE(m_app->server.requests().first().body, QByteArray(R"({"email":"bat@example.mn","password":"pass word"})"));

        const qreal buttonY = item("signInButton")->mapToScene(QPointF()).y();
        m_app->server.writeToStreams(kRefused);
        m_app->server.closeStreams();
        QTRY_VERIFY(shows("messageLine"));
        QCOMPARE(item("messageLine")->property("text").toString(), u"Имэйл эсвэл нууц үг буруу байна"_qs);
        QCOMPARE(item("signInButton")->mapToScene(QPointF()).y(), buttonY); // the form does not jump
        QVERIFY(item("signInButton")->isEnabled());
        QVERIFY(!shows("buttonProgress"));
        QCOMPARE(item("passwordField")->property("echoMode").toInt(), 0); // kept as it was
        screenshot(u"3-sign-in-error.png"_qs);

        // The next attempt clears the line at once.
        click(item("signInButton"));
        QTRY_VERIFY(!shows("messageLine"));
        QTRY_COMPARE(m_app->server.openStreamCount(), 1);
        m_app->server.writeToStreams(kRefused);
        m_app->server.closeStreams();
        QTRY_VERIFY(shows("messageLine"));

        // The terms link, with a browser that will not open it.
        click(item("policyLink"));
        QTRY_COMPARE(item("messageLine")->property("text").toString(), u"Холбоос нээхэд алдаа гарлаа"_qs);
        QCOMPARE(m_app->openedUrls, QStringList{u"https://tirvo.example/policy"_qs});

        m_app->server.setResponse("POST", "/api/v1/auth/login", Response::json(200, kSession));
        click(item("signInButton"));
        QTRY_VERIFY(shows("signedInScreen"));
        QVERIFY(!item("landingScreen"));
        screenshot(u"5-signed-in.png"_qs);
    }

    void subscriptionPrompt()
    {
        m_app->root.start();
        QTRY_VERIFY(shows("landingScreen"));
        const ErrorPresenter presenter(&m_app->uiHost, TestApp::kWebSite);
        QString line;
        const auto error = std::make_exception_ptr(ApiException(u"Идэвхтэй захиалга шаардлагатай"_qs, 402));

        // A click outside closes it; nothing opens.
        presenter.setApiError([&](QString t) { line = t; }, error);
        QTRY_VERIFY(shows("subscriptionDialog"));
        QTest::qWait(300); // let the opening animation finish before the picture
        screenshot(u"4-subscription-prompt.png"_qs);
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QTRY_VERIFY(!shows("subscriptionDialog"));
        QVERIFY(m_app->openedUrls.isEmpty());

        // Opened while the e-mail field has the keyboard: the keyboard goes to its first button,
        // with the ring; Escape closes it, nothing opens, and the field has the keyboard again.
        QTRY_COMPARE(focused(), u"emailField"_qs);
        presenter.setApiError([&](QString t) { line = t; }, error);
        QTRY_VERIFY(shows("subscriptionDialog"));
        QTRY_COMPARE(focused(), u"closeButton"_qs);
        QTRY_VERIFY(showsKeyboardFocus(item("closeButton"))); // once it is open
        QCOMPARE(accessibleName(item("closeButton")), u"Хаах"_qs);
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(focused(), u"subscribeButton"_qs);
        QCOMPARE(accessibleName(item("subscribeButton")), u"Захиалах"_qs);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shows("subscriptionDialog"));
        QVERIFY(m_app->openedUrls.isEmpty());
        QTRY_COMPARE(focused(), u"emailField"_qs);

        presenter.setApiError([&](QString t) { line = t; }, error);
        QTRY_VERIFY(shows("subscriptionDialog"));
        QTRY_VERIFY(shows("subscribeButton"));
        QTest::qWait(300);
        click(item("subscribeButton"));
        QTRY_COMPARE(m_app->openedUrls, QStringList{u"https://tirvo.example/payment"_qs});
        QTRY_VERIFY(!shows("subscriptionDialog"));
        QCOMPARE(line, u"Идэвхтэй захиалга шаардлагатай"_qs);
    }

    // Round the form with Tab, and back with Shift+Tab.
    void tabOrder()
    {
        m_app->root.start();
        QTRY_COMPARE(focused(), u"emailField"_qs);
        const TabStop email{u"emailField"_qs, QAccessible::EditableText, u"Имэйл хаяг"_qs};
        const TabStop password{u"passwordField"_qs, QAccessible::EditableText, u"Нууц үг"_qs};
        const TabStop toggle{u"passwordToggle"_qs, QAccessible::Button, u"Нууц үгийг харуулах"_qs};
        const TabStop signIn{u"signInButton"_qs, QAccessible::Button, u"Нэвтрэх"_qs};
        const TabStop policy{u"policyLink"_qs, QAccessible::Link, u"Үйлчилгээний нөхцөл"_qs};
        walk(Qt::Key_Tab, {password, toggle, signIn, policy, email});
        if (QTest::currentTestFailed())
            return;
        walk(Qt::Key_Backtab, {policy, signIn});
        if (QTest::currentTestFailed())
            return;
        screenshot(u"6-sign-in-focus.png"_qs);
        walk(Qt::Key_Backtab, {toggle, password, email});
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_app->server.requests().isEmpty());
    }

    void keysActivate_data()
    {
        QTest::addColumn<QByteArray>("control");
        QTest::addColumn<int>("key");
        QTest::addColumn<QByteArray>("effect");
        // Only the button signs in: Enter in the e-mail field moves on, in the password field
        // it does nothing.
        QTest::newRow("Return in the e-mail field") << QByteArray("emailField") << int(Qt::Key_Return) << QByteArray("to password");
        QTest::newRow("Enter in the e-mail field") << QByteArray("emailField") << int(Qt::Key_Enter) << QByteArray("to password");
        QTest::newRow("Return in the password field") << QByteArray("passwordField") << int(Qt::Key_Return) << QByteArray("nothing");
        QTest::newRow("Enter in the password field") << QByteArray("passwordField") << int(Qt::Key_Enter) << QByteArray("nothing");
        QTest::newRow("Space on the button") << QByteArray("signInButton") << int(Qt::Key_Space) << QByteArray("sign-in");
        QTest::newRow("Return on the button") << QByteArray("signInButton") << int(Qt::Key_Return) << QByteArray("sign-in");
        QTest::newRow("Space on the switch") << QByteArray("passwordToggle") << int(Qt::Key_Space) << QByteArray("shown");
        QTest::newRow("Enter on the switch") << QByteArray("passwordToggle") << int(Qt::Key_Enter) << QByteArray("shown");
        QTest::newRow("Space on the terms") << QByteArray("policyLink") << int(Qt::Key_Space) << QByteArray("terms");
        QTest::newRow("Return on the terms") << QByteArray("policyLink") << int(Qt::Key_Return) << QByteArray("terms");
    }

    // Space, Return and Enter on whatever has the keyboard do what a click on it does; in a
    // text field, Enter never signs in.
    void keysActivate()
    {
        QFETCH(QByteArray, control);
        QFETCH(int, key);
        QFETCH(QByteArray, effect);
        m_app->root.start();
        QTRY_VERIFY(shows("landingScreen"));
        type("emailField", u"bat@example.mn"_qs);
        type("passwordField", u"secret"_qs);
        m_app->server.setResponses("POST", "/api/v1/auth/login", {pending()});

        item(control.constData())->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key(key));
        if (effect == "sign-in") {
            QTRY_COMPARE(m_app->server.openStreamCount(), 1);
            QCOMPARE(m_app->server.requests().size(), 1);
            QCOMPARE(m_app->server.requests().first().body, QByteArray(R"({"email":"bat@example.mn","password":"secret"})"));
            QVERIFY(shows("buttonProgress"));
            m_app->server.closeStreams();
            QTRY_VERIFY(!shows("buttonProgress"));
            // Refused: the keyboard is where it was, ring and all (the button was disabled meanwhile).
            QTRY_COMPARE(focused(), QString::fromLatin1(control));
            QTRY_VERIFY(showsKeyboardFocus(window->activeFocusItem()));
            return;
        }
        QTest::qWait(100);
        QVERIFY(m_app->server.requests().isEmpty());
        QVERIFY(!shows("buttonProgress"));
        QCOMPARE(focused(), effect == "to password" ? u"passwordField"_qs : QString::fromLatin1(control));
        QCOMPARE(item("passwordField")->property("echoMode").toInt(), effect == "shown" ? 0 : 2);
        QCOMPARE(m_app->openedUrls, effect == "terms" ? QStringList{u"https://tirvo.example/policy"_qs} : QStringList());
    }
};

QTEST_MAIN(TestSignInView)
#include "tst_sign_in_view.moc"
