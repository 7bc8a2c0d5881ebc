#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

class AppRootController;

// The sign-in form: e-mail, password, the show/hide switch, the busy state and the message
// line. Signs in through the session service and tells the root on success.
class AuthFormController : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(tirvo::AppRootController *root READ root WRITE setRoot NOTIFY rootChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    // The password shows as bullets.
    Q_PROPERTY(bool obscurePassword READ obscurePassword NOTIFY obscurePasswordChanged)
    // A sign-in request is running.
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    // The message line; empty when there is none.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    explicit AuthFormController(QObject *parent = nullptr);

    AppRootController *root() const { return m_root; }
    void setRoot(AppRootController *root);
    QString email() const { return m_email; }
    void setEmail(const QString &email);
    QString password() const { return m_password; }
    void setPassword(const QString &password);
    bool obscurePassword() const { return m_obscurePassword; }
    bool loading() const { return m_loading; }
    QString error() const { return m_error; }

    Q_INVOKABLE void login();
    Q_INVOKABLE void openPolicy();
    // Flips the password's visibility; does nothing while signing in.
    Q_INVOKABLE void togglePasswordVisibility();

signals:
    void rootChanged();
    void emailChanged();
    void passwordChanged();
    void obscurePasswordChanged();
    void loadingChanged();
    void errorChanged();

private:
    QCoro::Task<> loginTask(QString email, QString password);
    QCoro::Task<> openPolicyTask();
    void setLoading(bool loading);
    void setError(const QString &error);

    QPointer<AppRootController> m_root;
    QString m_email;
    QString m_password;
    bool m_obscurePassword = true;
    bool m_loading = false;
    QString m_error;
};

} // namespace tirvo
