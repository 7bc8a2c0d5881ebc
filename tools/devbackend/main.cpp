// tirvo-devbackend: a development backend that speaks the client's whole backend protocol.
//   serve --accounts FILE --cert PEM --key PEM [--port 8443] [--admin-port 8444] ...
//   admin [--admin-port 8444] devices | revoke DEVICE_KEY | subscription EMAIL on|off
//   hash-password            (reads a password on standard input)
#include "devbackend/dev_backend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslKey>
#include <QTextStream>

#include <cstdio>

using namespace tirvo::devbackend;

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "tirvo-devbackend: %s\n", qPrintable(message));
    return 1;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int serve(QCoreApplication &app, const QStringList &args)
{
    QCommandLineParser p;
    p.addHelpOption();
    const QCommandLineOption accounts("accounts", "Accounts and servers (JSON).", "file");
    const QCommandLineOption cert("cert", "Server certificate chain (PEM).", "file");
    const QCommandLineOption key("key", "Server private key (PEM).", "file");
    const QCommandLineOption address("address", "Address to listen on.", "ip", "127.0.0.1");
    const QCommandLineOption port("port", "HTTPS port.", "port", "8443");
    const QCommandLineOption adminPort("admin-port", "Admin port (plain HTTP, loopback only).", "port", "8444");
    const QCommandLineOption webSite("web-site", "Web site origin for subscribe_url.", "url");
    const QCommandLineOption wgInterface("wg-interface", "Add device peers to this WireGuard interface.", "name");
    const QCommandLineOption endpoint("endpoint", "Endpoint (host:port) for every server.", "endpoint");
    p.addOptions({accounts, cert, key, address, port, adminPort, webSite, wgInterface, endpoint});
    p.process(args);

    const QByteArray accountsJson = readFile(p.value(accounts));
    if (accountsJson.isEmpty())
        return fail("cannot read the accounts file: " + p.value(accounts));
    const QList<QSslCertificate> chain = QSslCertificate::fromData(readFile(p.value(cert)), QSsl::Pem);
    const QByteArray keyPem = readFile(p.value(key));
    QSslKey privateKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (privateKey.isNull())
        privateKey = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || privateKey.isNull())
        return fail("cannot read the certificate or its key");

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(privateKey);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    const QString origin = QStringLiteral("https://%1:%2").arg(p.value(address), p.value(port));
    DevBackend::Options options;
    options.webSiteUrl = p.isSet(webSite) ? p.value(webSite) : origin;
    options.wgInterface = p.value(wgInterface);
    options.endpoint = p.value(endpoint);
    std::unique_ptr<DevBackend> backend;
    try {
        backend = std::make_unique<DevBackend>(accountsJson, options);
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }

    HttpServer api([&backend](const HttpRequest &r, HttpExchange *e) { backend->handleApi(r, e); }, tls);
    HttpServer admin([&backend](const HttpRequest &r, HttpExchange *e) { backend->handleAdmin(r, e); });
    if (!api.listen(QHostAddress(p.value(address)), p.value(port).toUShort()))
        return fail("cannot listen on " + origin + ": " + api.errorString());
    if (!admin.listen(QHostAddress::LocalHost, p.value(adminPort).toUShort()))
        return fail("cannot listen on the admin port: " + admin.errorString());
    std::fprintf(stderr, "tirvo-devbackend: serving %s (admin on http://127.0.0.1:%d)\n", qPrintable(origin),
                 int(admin.port()));
    return app.exec();
}

int adminCommand(const QStringList &args)
{
    QCommandLineParser p;
    const QCommandLineOption adminPort("admin-port", "Admin port.", "port", "8444");
    p.addOption(adminPort);
    p.addPositionalArgument("command", "devices | revoke KEY | subscription EMAIL on|off");
    p.process(args);
    const QStringList words = p.positionalArguments();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(p.value(adminPort));
    QNetworkRequest request;
    QByteArray verb = "POST";
    if (words.value(0) == u"devices") {
        request.setUrl(QUrl(base + "/admin/devices"));
        verb = "GET";
    } else if (words.value(0) == u"revoke" && words.size() == 2) {
        request.setUrl(QUrl(base + "/admin/devices/" + QUrl::toPercentEncoding(words[1]) + "/revoke"));
    } else if (words.value(0) == u"subscription" && words.size() == 3 && (words[2] == u"on" || words[2] == u"off")) {
        request.setUrl(QUrl(base + "/admin/accounts/" + QUrl::toPercentEncoding(words[1]) + "/subscription?active="
                            + (words[2] == u"on" ? "true" : "false")));
    } else {
        return fail("usage: admin devices | revoke KEY | subscription EMAIL on|off");
    }
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.sendCustomRequest(request, verb, QByteArray());
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    std::printf("%s\n", reply->readAll().constData());
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const QString command = args.value(1);
    args.removeAt(1);
    if (command == u"serve")
        return serve(app, args);
    if (command == u"admin")
        return adminCommand(args);
    if (command == u"hash-password") {
        const QString password = QTextStream(stdin).readLine();
        std::printf("%s\n", DevBackend::hashPassword(password).constData());
        return 0;
    }
    return fail("usage: tirvo-devbackend serve|admin|hash-password ... (--help after a command)");
}
