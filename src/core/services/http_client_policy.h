#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>

class QNetworkAccessManager;

namespace tirvo {

// The rules every HTTP client of the backend follows: certificates always verified (with
// optional extra trusted CAs for a development backend), no redirect followed, no cookie
// kept or sent. Qt follows redirects and keeps cookies by default; a redirect to another
// origin would carry the bearer token and the device headers with it.
class HttpClientPolicy
{
public:
    explicit HttpClientPolicy(QList<QSslCertificate> extraCaCertificates = {});

    // Takes away the manager's cookie jar and redirect following.
    void configure(QNetworkAccessManager &manager) const;

    // A request for `url` with the TLS settings and no automatic cookies or redirects.
    QNetworkRequest request(const QUrl &url) const;

    const QSslConfiguration &tls() const { return m_tls; }

private:
    QSslConfiguration m_tls;
};

} // namespace tirvo
