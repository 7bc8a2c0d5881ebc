// tirvo-devbackend: a development backend that speaks the client's whole backend protocol.
//   serve --accounts FILE --cert PEM --key PEM [--data-dir DIR] [--port 8443] [--admin-port 8444] ...
//   admin [--admin-port 8444] devices [EMAIL] | add-device EMAIL NAME | remove-device EMAIL KEY
//                             | revoke DEVICE_KEY | subscription EMAIL on|off | reset
//       prints the admin API's answer as one line of JSON: "devices" {"devices": [DEVICE...]}
//       (for one EMAIL also "email" and "max_devices"), each DEVICE {"id", "device_key",
//       "name", "email", "address", "created_at", "last_seen_at"}; "add-device" the new
//       device's key alone; the others {"ok":true}. A refusal goes to standard error, status 1.
//   hash-password            (reads a password on standard input)
#include "devbackend/dev_backend.h"
#include "devbackend/field_reader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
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
    // A file that can't be opened and an empty one both give empty bytes; serve() treats either as
    // unreadable, so it needs no separate error path.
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
    const QCommandLineOption dataDir("data-dir",
                                     "Keep sessions, devices and subscription switches in DIR/state.json across "
                                     "restarts (without it, they live in memory only).",
                                     "dir");
    p.addOptions({accounts, cert, key, address, port, adminPort, webSite, wgInterface, endpoint, dataDir});
    // process() prints and exits by itself on --help or an unknown option. A missing --accounts,
    // --cert or --key passes here as an empty path and is refused by the checks on the file
    // contents below.
    p.process(args);

    const QByteArray accountsJson = readFile(p.value(accounts));
    if (accountsJson.isEmpty())
        return fail("cannot read the accounts file: " + p.value(accounts));
    // The file must hold the server's own certificate first and its issuers after it, because the
    // list is sent in this order.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(readFile(p.value(cert)), QSsl::Pem);
    const QByteArray keyPem = readFile(p.value(key));
    // QSslKey has to be told the algorithm and is null when the data doesn't fit it, so EC is
    // tried first, then RSA; if neither fits, the check below ends the start.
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
    if (p.isSet(dataDir)) {
        const QString dir = p.value(dataDir);
        // mkpath() comes first, since permissions need an existing folder. They are set only on a
        // folder made here; one that exists keeps its own. ExeOwner lets the owner open files
        // inside it.
        if (!QDir(dir).exists()) {
            // Private keys and tokens live there.
            if (!QDir().mkpath(dir)
                || !QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
                return fail("cannot make the data folder " + dir);
            }
        }
        options.stateFile = QDir(dir).filePath(QStringLiteral("state.json"));
    }
    // Declared before the two servers, whose handlers hold a reference to it, so that it is
    // destroyed after them.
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
    // port() reports the port really bound, which matters with --admin-port 0, where the system
    // picks one.
    std::fprintf(stderr, "tirvo-devbackend: serving %s (admin on http://127.0.0.1:%d)\n", qPrintable(origin),
                 int(admin.port()));
    return app.exec();
}

// The "error" of an admin API answer, or the answer itself when it has none.
QString errorText(const QByteArray &body)
{
    // The final false makes malformed JSON yield a discarded value rather than an exception.
    const Json reply = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    FieldReader fields(reply);
    const QString text = fields.string("error");
    return fields.ok() && !text.isEmpty() ? text : QString::fromUtf8(body).trimmed();
}

// Turns one command line into one request to the admin server that serve() runs, waits for the
// answer and prints it. Returns 0 only after a status 200, with a device key present for
// add-device.
int adminCommand(const QStringList &args)
{
    const QString usage = QStringLiteral(
            "usage: admin [--admin-port PORT] devices [EMAIL] | add-device EMAIL NAME | remove-device EMAIL KEY"
            " | revoke KEY | subscription EMAIL on|off | reset");
    QCommandLineParser p;
    const QCommandLineOption adminPort("admin-port", "Admin port.", "port", "8444");
    p.addOption(adminPort);
    p.addPositionalArgument("command", usage);
    p.process(args);
    // The count includes the command itself, so "subscription EMAIL off" is three words. With no
    // words at all, value(0) gives an empty string, which matches no branch and ends in the usage
    // message.
    const QStringList words = p.positionalArguments();
    const QString command = words.value(0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(p.value(adminPort));
    const auto account = [&](const QString &email) {
        // Encoding turns a "/" in an email into "%2F", so that it can't split the path into a
        // further segment; the device keys below get the same treatment.
        return base + "/admin/accounts/" + QString::fromLatin1(QUrl::toPercentEncoding(email));
    };
    QNetworkRequest request;
    // POST with an empty body is the default that revoke, subscription and reset keep; the other
    // branches change what they need.
    QByteArray verb = "POST";
    QByteArray body;
    if (command == u"devices" && words.size() <= 2) {
        request.setUrl(QUrl(words.size() == 2 ? account(words[1]) + "/devices" : base + "/admin/devices"));
        verb = "GET";
    } else if (command == u"add-device" && words.size() == 3) {
        request.setUrl(QUrl(account(words[1]) + "/devices"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        body = QByteArray::fromStdString(
                Json{{"name", words[2].toStdString()}}.dump(-1, ' ', false, Json::error_handler_t::replace));
    } else if (command == u"remove-device" && words.size() == 3) {
        request.setUrl(QUrl(account(words[1]) + "/devices/" + QString::fromLatin1(QUrl::toPercentEncoding(words[2]))));
        verb = "DELETE";
    } else if (command == u"revoke" && words.size() == 2) {
        request.setUrl(QUrl(base + "/admin/devices/" + QUrl::toPercentEncoding(words[1]) + "/revoke"));
    } else if (command == u"subscription" && words.size() == 3 && (words[2] == u"on" || words[2] == u"off")) {
        request.setUrl(QUrl(account(words[1]) + "/subscription?active=" + (words[2] == u"on" ? "true" : "false")));
    } else if (command == u"reset" && words.size() == 1) {
        request.setUrl(QUrl(base + "/admin/reset"));
    } else {
        return fail(usage);
    }
    // Ten seconds without progress abort the transfer, which also emits finished; without it, a
    // backend that accepts but never answers would keep the loop below running.
    request.setTransferTimeout(10000);
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy); // the admin port is this machine's loopback
    QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // finished is emitted from the event loop, so connecting after the request was sent loses
    // nothing. The reply is a child of manager and goes with it.
    loop.exec();
    const QByteArray answer = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The attribute is unset when no HTTP answer came, for example on a refused connection, and
    // toInt() then gives 0. Any real status, even an error, goes to the next check.
    if (status == 0) {
        return fail(QStringLiteral("cannot reach the backend's admin API at %1 (%2); is the backend running, with "
                                   "this --admin-port, in this network namespace?")
                            .arg(base, reply->errorString()));
    }
    if (status != 200)
        return fail(errorText(answer));
    if (command == u"add-device") {
        // The new device's key, for remove-device or revoke.
        const Json device = Json::parse(answer.constData(), answer.constData() + answer.size(), nullptr, false);
        FieldReader fields(device);
        const QString key = fields.string("device_key");
        // A 200 without a usable key still counts as a failure, so standard output carries either
        // a key or nothing.
        if (!fields.ok() || key.isEmpty())
            return fail("the backend's answer names no device key: " + QString::fromUtf8(answer));
        std::printf("%s\n", qPrintable(key));
    } else {
        std::printf("%s\n", answer.constData());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const QString command = args.value(1);
    // The parsers skip the first entry as the program name, so only the command word is taken out:
    // "prog serve --port 9000" becomes "prog --port 9000".
    args.removeAt(1);
    if (command == u"serve")
        return serve(app, args);
    if (command == u"admin")
        return adminCommand(args);
    if (command == u"hash-password") {
        // The password comes through standard input, so it doesn't show in the process's
        // arguments. readLine() drops the line ending, which is thus no part of what is hashed.
        const QString password = QTextStream(stdin).readLine();
        std::printf("%s\n", DevBackend::hashPassword(password).constData());
        return 0;
    }
    return fail("usage: tirvo-devbackend serve|admin|hash-password ... (--help after a command)");
}
