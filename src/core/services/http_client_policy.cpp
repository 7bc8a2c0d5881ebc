/*
 * Produces the settings under which requests reach the backend: verified TLS with optional extra
 * CAs, no automatic redirects, no cookies, and optionally a fixed address in place of a name
 * lookup. configure() prepares a manager once, while request() must build each request, since TLS
 * and the pinned address are applied there. The extra CAs come from a callable that first runs
 * when tls() is needed.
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

HttpClientPolicy::HttpClientPolicy(QList<QSslCertificate> extraCaCertificates)
    : HttpClientPolicy(CaSource([certificates = std::move(extraCaCertificates)] { return certificates; }))
{
}

HttpClientPolicy::HttpClientPolicy(CaSource extraCa) : m_extraCa(std::move(extraCa)) {}

HttpClientPolicy HttpClientPolicy::withCaFile(QString path)
{
    // Only the path is captured here; the file is read at the first tls() call.
    return HttpClientPolicy(CaSource([path = std::move(path)] {
        QList<QSslCertificate> certificates = QSslCertificate::fromPath(path);
        // An empty result is no error: tls() then adds nothing and the default CAs apply alone.
        if (certificates.isEmpty())
            qWarning("cannot read the extra CA file %s", qPrintable(path));
        return certificates;
    }));
}

const QSslConfiguration &HttpClientPolicy::tls() const
{
    // Built once and kept, so a CA file changed afterwards has no effect on this policy.
    if (!m_tls) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (const QList<QSslCertificate> extra = m_extraCa(); !extra.isEmpty())
            tls.addCaCertificates(extra);
        m_tls = std::move(tls);
    }
    return *m_tls;
}

void HttpClientPolicy::configure(QNetworkAccessManager &manager) const
{
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setCookieJar(new NoCookieJar(&manager));
}

QNetworkRequest HttpClientPolicy::request(const QUrl &url) const
{
    QNetworkRequest request(url);
    if (m_pinned && url.host().compare(m_pinned->first, Qt::CaseInsensitive) == 0) {
        QUrl direct = url;
        direct.setHost(m_pinned->second);
        request.setUrl(direct);
        // The URL now holds the address, so without this the certificate would be checked against
        // that instead of the host name.
        request.setPeerVerifyName(m_pinned->first);
        // HTTP/2 names the origin from the address it was sent to; HTTP/1.1's Host header can
        // name the host instead.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // port() is -1 when the URL names none, which leaves the bare host; with port 8443 the
        // header ends in ":8443".
        const QString authority = url.port() < 0 ? m_pinned->first : m_pinned->first + u':' + QString::number(url.port());
        request.setRawHeader(QByteArrayLiteral("Host"), authority.toUtf8());
    }
    request.setSslConfiguration(tls());
    // Redirect and cookie rules are set on the request too, so they hold whichever manager sends
    // it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return request;
}

void HttpClientPolicy::pinHost(QString host, QString address)
{
    // Replaces an earlier pin, as only one is kept; requests already built keep their URL.
    m_pinned.emplace(std::move(host), std::move(address));
}

} // namespace tirvo
