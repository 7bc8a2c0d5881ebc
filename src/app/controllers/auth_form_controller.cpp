/*
 * Backs the sign-in form: the setters keep what the view types and signal only when a value
 * differs, and login() hands copies of the e-mail and password to a detached coroutine. That
 * coroutine awaits the session service, then either tells the root about the sign-in or puts the
 * failure's text on the message line. The busy flag covers the whole wait, so a second login is
 * ignored until the first ends. Without a root, neither signing in nor opening the policy page
 * does anything.
 */
#include "app/controllers/auth_form_controller.h"

#include "app/session/app_services.h"
#include "common/run_detached.h"
#include "app/controllers/app_root_controller.h"
#include "app/error_presenter.h"
#include "app/qml_ui_host.h"
#include "core/services/api_client.h"
#include "core/services/auth_service.h"


namespace tirvo {

AuthFormController::AuthFormController(QObject *parent) : QObject(parent) { }

void AuthFormController::setRoot(AppRootController *root)
{
    if (m_root == root)
        return;
    m_root = root;
    // A start-up that could not read the store says so on a fresh form.
    if (m_root && !m_root->startupError().isEmpty())
        setError(m_root->startupError());
    emit rootChanged();
}

void AuthFormController::setEmail(const QString &email)
{
    if (m_email != email) {
        m_email = email;
        emit emailChanged();
    }
}

void AuthFormController::setPassword(const QString &password)
{
    if (m_password != password) {
        m_password = password;
        emit passwordChanged();
    }
}

void AuthFormController::setLoading(bool loading)
{
    if (m_loading != loading) {
        m_loading = loading;
        emit loadingChanged();
    }
}

void AuthFormController::setError(const QString &error)
{
    if (m_error != error) {
        m_error = error;
        emit errorChanged();
    }
}

void AuthFormController::togglePasswordVisibility()
{
    if (m_loading)
        return;
    m_obscurePassword = !m_obscurePassword;
    emit obscurePasswordChanged();
}

void AuthFormController::login()
{
    if (m_loading || !m_root)
        return;
    setLoading(true);
    setError(QString());
    // The e-mail loses its surrounding blanks, while the password goes exactly as typed. Both
    // travel by value, so edits made during the request do not reach it.
    runDetached(loginTask(m_email.trimmed(), m_password));
}

QCoro::Task<> AuthFormController::loginTask(QString email, QString password)
{
    // Form and root can both be destroyed during the wait, so guarded pointers are tested before
    // either is touched again.
    QPointer<AuthFormController> self(this);
    QPointer<AppRootController> root = m_root;
    AuthService *auth = root->services()->auth();
    try {
        co_await auth->login(std::move(email), std::move(password));
        if (!self || !root)
            co_return;
        // The busy state is cleared first; nothing of the form is used once the root has been
        // told.
        setLoading(false);
        root->onAuthChanged();
        co_return;
    } catch (...) {
        if (!self)
            co_return;
        // A refusal carries its Mongolian message; anything else shows its own text.
        setError(ErrorPresenter::textOf(std::current_exception()));
    }
    setLoading(false);
}

void AuthFormController::openPolicy()
{
    if (m_root)
        runDetached(openPolicyTask());
}

QCoro::Task<> AuthFormController::openPolicyTask()
{
    QPointer<AuthFormController> self(this);
    const ErrorPresenter presenter(m_root->uiHost(), m_root->webSiteUrl());
    const bool opened = co_await presenter.openExternalUrl(m_root->webSiteUrl() + QStringLiteral("/policy"));
    if (self && !opened)
        setError(QStringLiteral("Холбоос нээхэд алдаа гарлаа"));
}

} // namespace tirvo
