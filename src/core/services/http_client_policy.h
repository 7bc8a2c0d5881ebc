#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;

namespace tirvo {

// The rules every HTTP client of the backend follows: certificates always verified (with
// optional extra trusted CAs for a development backend), no redirect followed, no cookie
// kept or sent. Qt follows redirects and keeps cookies by default; a redirect to another
// origin would carry the bearer token and the device headers with it.
//
// The TLS settings are made with the first request: a client that never talks to the
// backend (a sign-in form left open) never loads the TLS library.
class HttpClientPolicy
{
public:
    using CaSource = std::function<QList<QSslCertificate>()>;

    explicit HttpClientPolicy(QList<QSslCertificate> extraCaCertificates = {});
    // The extra CAs read when first needed, from a PEM file; none when it cannot be read.
    static HttpClientPolicy withCaFile(QString path);

    // Takes away the manager's cookie jar and redirect following.
    void configure(QNetworkAccessManager &manager) const;

    // A request for `url` with the TLS settings and no automatic cookies or redirects.
    QNetworkRequest request(const QUrl &url) const;

    // While pinned, a request for `host` goes to `address`, one the host had when it was last
    // looked up, without a name query; its certificate is still checked against `host`, which
    // the request names as well (HTTP/1.1, whose Host header says it). For when no name can be
    // looked up: the kill switch drops every name query while it blocks.
    void pinHost(QString host, QString address);
    void unpinHost() { m_pinned.reset(); }
    bool pinned() const { return m_pinned.has_value(); }

    const QSslConfiguration &tls() const;

private:
    explicit HttpClientPolicy(CaSource extraCa);

    CaSource m_extraCa;
    mutable std::optional<QSslConfiguration> m_tls;
    std::optional<std::pair<QString, QString>> m_pinned; // host, address
};

} // namespace tirvo
