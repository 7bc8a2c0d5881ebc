/*
 * Holds the connection rules in one object: configure() applies them to a network manager and
 * request() to each request. The TLS settings come from tls(), which asks the CA source once, on
 * first use, and keeps the result for later requests.
 */
#include "core/services/http_client_policy.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>

namespace tirvo {

namespace {

// A jar that never keeps anything, so no Set-Cookie is ever replayed.
class NoCookieJar final : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
    bool insertCookie(const QNetworkCookie &) override { return false; }
};

} // namespace

// Wraps the fixed list in a function, so that tls() has one kind of source to ask.
HttpClientPolicy::HttpClientPolicy(QList<QSslCertificate> extraCaCertificates)
    : HttpClientPolicy(CaSource([certificates = std::move(extraCaCertificates)] { return certificates; }))
{
}

HttpClientPolicy::HttpClientPolicy(CaSource extraCa) : m_extraCa(std::move(extraCa)) {}

HttpClientPolicy HttpClientPolicy::withCaFile(QString path)
{
    return HttpClientPolicy(CaSource([path = std::move(path)] {
        QList<QSslCertificate> certificates = QSslCertificate::fromPath(path);
        // This runs inside the first tls() call, not when the policy is made. An unreadable file
        // costs a warning only, and verification goes on with the default CAs.
        if (certificates.isEmpty())
            qWarning("cannot read the extra CA file %s", qPrintable(path));
        return certificates;
    }));
}

const QSslConfiguration &HttpClientPolicy::tls() const
{
    if (!m_tls) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        // The extra certificates join the default ones and do not replace them, so publicly signed
        // servers still verify.
        if (const QList<QSslCertificate> extra = m_extraCa(); !extra.isEmpty())
            tls.addCaCertificates(extra);
        m_tls = std::move(tls);
    }
    return *m_tls;
}

void HttpClientPolicy::configure(QNetworkAccessManager &manager) const
{
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The manager takes ownership of the jar and deletes it.
    manager.setCookieJar(new NoCookieJar(&manager));
}

QNetworkRequest HttpClientPolicy::request(const QUrl &url) const
{
    QNetworkRequest request(url);
    request.setSslConfiguration(tls());
    // Set on the request as well, so the rules hold even with a manager that never went through
    // configure().
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return request;
}

} // namespace tirvo
