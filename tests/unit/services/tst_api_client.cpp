/*
 * Runs ApiClient against a TLS server living in the test process and checks both ends of each
 * exchange: the request the server recorded, and the value or error the caller got. init() gives
 * each test a fresh server and client; the test then scripts a reply for one method and target,
 * starts a call and waits for it with test::await for a value or errorOf for an expected error.
 * Tests that need other trust, another host name or a port with no listener build further clients
 * themselves. A reply has to be scripted before its call starts, since the server answers from
 * that table.
 */
#include "core/services/api_client.h"
#include "fixtures/task_helpers.h"
#include "fixtures/tls_test_server.h"

#include <QtTest>

using namespace tirvo;
using test::errorOf;
using test::TlsTestServer;
using Response = TlsTestServer::Response;

// Columns of the data tables below hold these types, and QTest handles cells through the meta-type
// system. The declarations have to stand at global scope, ahead of the first addColumn or QFETCH
// that uses them.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Expected wherever the body cannot be decoded or is not a JSON object. The rows that use it also
// expect no status code, whatever the HTTP status was: 200, 404, 500 and 502 all end the same way.
const QString kInvalidReply = QStringLiteral("Серверээс буруу хариу ирлээ");
// Kept as bytes because it is compared with a raw header value; init() converts it for the client.
const QByteArray kDeviceId = "0b6f9d4e-3c1a-4f7e-9a2b-5d8c7e6f1a2b";

} // namespace

// moc reads "//" inside a raw string as a comment, so URLs in reply bodies are written as
// plain literals split after "https:/".
class TestApiClient : public QObject
{
    Q_OBJECT

    std::unique_ptr<TlsTestServer> m_server;
    // Declared after the server, so it is destroyed first even if cleanup() did not run.
    std::unique_ptr<ApiClient> m_api;

private slots:
    // QTest calls this before each test function and again before each data row, so the recorded
    // requests start from none and the exact counts below hold per row.
    void init()
    {
        m_server = std::make_unique<TlsTestServer>();
        // The server's own certificate is handed over as an extra trusted one. Without it the
        // handshake fails, as transportFailures() shows with a client that lacks it.
        m_api = std::make_unique<ApiClient>(m_server->origin(), QList<QSslCertificate>{TlsTestServer::certificate()});
        m_api->setDeviceId(QString::fromLatin1(kDeviceId));
        m_api->setDeviceName(QStringLiteral("lab-pc.example.mn"));
    }

    void cleanup()
    {
        // The client goes first, so that it is torn down while its server still exists.
        // transportFailures() has already dropped the server by this point, and resetting an empty
        // pointer does nothing.
        m_api.reset();
        m_server.reset();
    }

    // Reached by an address the backend's host had, without looking its name up (the kill
    // switch drops name queries while it blocks): the request names the host, and the
    // certificate is checked against the host's name, not the address. A name the
    // certificate does not hold is refused there; with no address set, the name is used again.
    void backendReachedByItsLastAddress_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("reached");
        QTest::newRow("the certificate's name") << u"localhost"_qs << true;
        // The .invalid domain is reserved and never resolves, so this name cannot lead to a real
        // host.
        QTest::newRow("a name the certificate lacks") << u"api.tirvo.invalid"_qs << false;
    }

    void backendReachedByItsLastAddress()
    {
        QFETCH(QString, host);
        QFETCH(bool, reached);
        // Only the host differs between the rows; the port has to be that of the running server.
        const quint16 port = QUrl(m_server->origin()).port();
        ApiClient api(u"https://%1:%2"_qs.arg(host).arg(port), QList<QSslCertificate>{TlsTestServer::certificate()});
        m_server->setResponse("GET", "/api/v1/servers", Response::json(200, R"({"servers":[]})"));
        api.setBackendAddress(u"127.0.0.1"_qs);
        QVERIFY(api.httpPolicy().pinned());
        if (!reached) {
            QVERIFY(test::errorOf<NetworkError>(api.fetchServers(u"t"_qs)));
            // The certificate is refused during the handshake, before any HTTP is sent, so neither
            // the request nor its token reaches the server.
            QVERIFY(m_server->requests().isEmpty());
            return;
        }
        QCOMPARE(test::await(api.fetchServers(u"t"_qs)).size(), 0);
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(m_server->requests().first().header("Host"), u"%1:%2"_qs.arg(host).arg(port).toUtf8());
        api.setBackendAddress(std::nullopt);
        QVERIFY(!api.httpPolicy().pinned());
        QCOMPARE(test::await(api.fetchServers(u"t"_qs)).size(), 0); // localhost, looked up
    }

    void signInRequestAndSession()
    {
        m_server->setResponse("POST", "/api/v1/auth/login",
                              Response::json(200, R"({"token":"tok-1","email":"bat@example.mn","expires_at":"2026-05-01T10:00:00Z"})"));
        // The password holds a quote, a non-ASCII letter and a trailing blank, which catches wrong
        // escaping, wrong encoding and trimming in one go.
        const AuthSession s = test::await(m_api->login(QStringLiteral("bat@example.mn"),
                                                          QStringLiteral("p@ss \"wörd\" ")));
        QCOMPARE(s.token, QStringLiteral("tok-1"));
        // The reply gives the expiry without fractions, 10:00:00Z, and toString() writes
        // milliseconds, 10:00:00.000Z. The comparison is with the normalised form, not the text
        // that was received.
        QCOMPARE(s.expiresAt.toString(), QStringLiteral("2026-05-01T10:00:00.000Z"));

        QCOMPARE(m_server->requests().size(), 1);
        const auto &r = m_server->requests().first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.target, QByteArray("/api/v1/auth/login"));
        // The comparison is with the full list: sign-in carries no Authorization and none of the
        // device headers, although init() has set both an id and a name.
        QCOMPARE(r.protocolHeaders(), (test::Headers{{"Content-Type", "application/json"}}));
        QCOMPARE(r.body, QByteArray("{\"email\":\"bat@example.mn\",\"password\":\"p@ss \\\"wörd\\\" \"}"));
    }

    void authenticatedRequests_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("servers") << QByteArray("GET") << QByteArray("/api/v1/servers") << QByteArray(R"({"servers":[]})");
        QTest::newRow("config") << QByteArray("GET") << QByteArray("/api/v1/vpn/config")
                                << QByteArray(R"({"config":"c","endpoint":"e","client_ip":"i"})");
        // Together with the row above this fixes that server_id appears in the query only when a
        // server was given; std::nullopt leaves the whole query out.
        QTest::newRow("config of server 7") << QByteArray("GET") << QByteArray("/api/v1/vpn/config?server_id=7")
                                            << QByteArray(R"({"config":"c","endpoint":"e","client_ip":"i"})");
        QTest::newRow("devices") << QByteArray("GET") << QByteArray("/api/v1/devices") << QByteArray(R"({"devices":[]})");
        QTest::newRow("delete") << QByteArray("DELETE") << QByteArray("/api/v1/devices/abc-123") << QByteArray();
    }

    void authenticatedRequests()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, reply);
        // An empty reply cell means a 204 with neither headers nor body, as in the delete row. The
        // other rows answer 200 with JSON.
        m_server->setResponse(method, target, reply.isEmpty() ? Response{204, {}, {}} : Response::json(200, reply));
        const QString token = QStringLiteral("tok-1");
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        // The row's tag chooses the call, so a renamed row must be renamed here too. A tag that
        // matches nothing falls through to deleteDevice and then fails on the method or target.
        if (tag == u"servers")
            test::await(m_api->fetchServers(token));
        else if (tag == u"config")
            test::await(m_api->fetchVpnConfig(token, std::nullopt));
        else if (tag == u"config of server 7")
            test::await(m_api->fetchVpnConfig(token, 7));
        else if (tag == u"devices")
            test::await(m_api->fetchDevices(token));
        else
            test::await(m_api->deleteDevice(token, QStringLiteral("abc-123")));

        QCOMPARE(m_server->requests().size(), 1);
        const auto &r = m_server->requests().first();
        QCOMPARE(r.method, method);
        QCOMPARE(r.target, target);
        // Names, values and order must match. There is no Content-Type because none of these
        // requests has a body.
        QCOMPARE(r.protocolHeaders(), (test::Headers{{"Authorization", "Bearer tok-1"},
                                                    {"X-Device-ID", kDeviceId},
                                                    {"X-Device-Name", "lab-pc.example.mn"}}));
        QVERIFY(r.body.isEmpty());
    }

    // An absent value and an empty one are treated alike: the header is left out rather than sent
    // blank, while Authorization stays in each row.
    void emptyDeviceValuesAreLeftOut_data()
    {
        QTest::addColumn<std::optional<QString>>("id");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QList<QByteArray>>("names");
        QTest::newRow("both absent") << std::optional<QString>() << std::optional<QString>()
                                     << QList<QByteArray>{"Authorization"};
        QTest::newRow("both empty") << std::optional<QString>(u""_qs) << std::optional<QString>(u""_qs)
                                    << QList<QByteArray>{"Authorization"};
        QTest::newRow("name only") << std::optional<QString>(u""_qs) << std::optional<QString>(u"pc"_qs)
                                   << QList<QByteArray>{"Authorization", "X-Device-Name"};
        QTest::newRow("id only") << std::optional<QString>(u"id"_qs) << std::optional<QString>()
                                 << QList<QByteArray>{"Authorization", "X-Device-ID"};
    }

    void emptyDeviceValuesAreLeftOut()
    {
        QFETCH(std::optional<QString>, id);
        QFETCH(std::optional<QString>, name);
        QFETCH(QList<QByteArray>, names);
        // Replaces the values from init(), and an absent id or name has to clear the earlier one,
        // or the "both absent" row would still see the device headers.
        m_api->setDeviceId(id);
        m_api->setDeviceName(name);
        m_server->setResponse("GET", "/api/v1/devices", Response::json(200, "{}"));
        test::await(m_api->fetchDevices(QStringLiteral("t")));
        // Only the names are collected, in the order sent, so the id header must come before the
        // name header whenever both appear.
        QList<QByteArray> sent;
        for (const auto &h : m_server->requests().first().protocolHeaders())
            sent.append(h.first);
        QCOMPARE(sent, names);
    }

    // Each row is one reply and the ApiException it must turn into. A statusCode of none marks a
    // body that could not be read as a JSON object; a row that has a code had a readable body,
    // even if it held no usable error text.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<std::optional<int>>("statusCode");
        QTest::addColumn<std::optional<QString>>("subscribeUrl");
        const std::optional<int> none;
        const std::optional<QString> noUrl;
        const QByteArray json = "application/json";

        QTest::newRow("sign-in 401 translated") << QByteArray("/api/v1/auth/login") << 401 << json
                                                << QByteArray(R"({"error":"invalid email or password"})")
                                                << u"Имэйл эсвэл нууц үг буруу байна"_qs << std::optional(401) << noUrl;
        QTest::newRow("502 with HTML") << QByteArray("/api/v1/servers") << 502 << QByteArray("text/html")
                                       << QByteArray("<html><body>Bad Gateway</body></html>") << kInvalidReply << none << noUrl;
        // A status of 200 is not enough: the body must be a JSON object, so valid JSON of another
        // shape ends as the same error as HTML does.
        QTest::newRow("200 with an array") << QByteArray("/api/v1/servers") << 200 << json << QByteArray("[1,2]")
                                           << kInvalidReply << none << noUrl;
        QTest::newRow("200 empty body") << QByteArray("/api/v1/servers") << 200 << json << QByteArray()
                                        << kInvalidReply << none << noUrl;
        // A readable object without an error text keeps its status and gets the general "request
        // failed" message, unlike an unreadable body, which loses the status.
        QTest::newRow("500 with {}") << QByteArray("/api/v1/servers") << 500 << json << QByteArray("{}")
                                     << u"Хүсэлт амжилтгүй боллоо"_qs << std::optional(500) << noUrl;
        // At 500 a text with no translation is replaced by a general server message, so the
        // server's internal wording does not reach the user. The next row shows that at 404 such a
        // text passes through, blanks and capitals included.
        QTest::newRow("500 unknown text") << QByteArray("/api/v1/servers") << 500 << json
                                          << QByteArray(R"({"error":"database exploded"})")
                                          << u"Серверийн алдаа гарлаа. Дараа дахин оролдоно уу."_qs
                                          << std::optional(500) << noUrl;
        QTest::newRow("404 unknown text unchanged") << QByteArray("/api/v1/devices") << 404 << json
                                                    << QByteArray(R"({"error":"  No Such Route "})")
                                                    << u"  No Such Route "_qs << std::optional(404) << noUrl;
        // A null error counts as absent, so "message" is used instead, and it is translated just
        // as "error" would be.
        QTest::newRow("null error falls to message") << QByteArray("/api/v1/devices") << 400 << json
                                                     << QByteArray(R"({"error":null,"message":"device not found"})")
                                                     << u"Төхөөрөмж олдсонгүй"_qs << std::optional(400) << noUrl;
        QTest::newRow("402 with subscribe_url") << QByteArray("/api/v1/vpn/config") << 402 << json
                                                << QByteArray("{\"error\":\"subscription required\",\"subscribe_url\":\"https:/" "/tirvo.example/payment\"}")
                                                << u"Идэвхтэй захиалга шаардлагатай"_qs << std::optional(402)
                                                << std::optional(u"https://tirvo.example/payment"_qs);
        QTest::newRow("402 without subscribe_url") << QByteArray("/api/v1/vpn/config") << 402 << json
                                                   << QByteArray(R"({"error":"subscription required","subscribe_url":null})")
                                                   << u"Идэвхтэй захиалга шаардлагатай"_qs << std::optional(402) << noUrl;
        // Same kind of body as the 402 of the VPN config, but on the server list the link is
        // ignored. Callers can therefore expect a subscribeUrl from fetchVpnConfig and not from
        // this call.
        QTest::newRow("402 from the server list has no url") << QByteArray("/api/v1/servers") << 402 << json
                                                             << QByteArray("{\"error\":\"subscription required\",\"subscribe_url\":\"https:/" "/x/p\"}")
                                                             << u"Идэвхтэй захиалга шаардлагатай"_qs << std::optional(402) << noUrl;
        QTest::newRow("403 device limit") << QByteArray("/api/v1/vpn/config") << 403 << json
                                          << QByteArray(R"({"error":"device limit reached"})")
                                          << u"Төхөөрөмжийн хязгаарт хүрсэн байна"_qs << std::optional(403) << noUrl;
        // With text/plain and no charset, the lone byte E9 reads as é. Taken as UTF-8 it would be
        // invalid and give kInvalidReply, as in the "invalid UTF-8" row. The error text has no
        // translation of its own here, so the message comes from the status 409.
        QTest::newRow("text/plain is read as ISO-8859-1") << QByteArray("/api/v1/devices") << 409
                                                          << QByteArray("text/plain") << QByteArray("{\"error\":\"caf\xE9 closed\"}")
                                                          << u"Энэ имэйл хаяг аль хэдийн бүртгэлтэй байна"_qs << std::optional(409) << noUrl;
        QTest::newRow("latin1 charset") << QByteArray("/api/v1/devices") << 404 << QByteArray("application/json; charset=latin1")
                                        << QByteArray("{\"error\":\"caf\xE9\"}") << u"café"_qs << std::optional(404) << noUrl;
        // A charset name nobody knows is not an error: decoding falls back to ISO-8859-1, where
        // each byte has a character, so this fallback cannot fail on the bytes.
        QTest::newRow("unknown charset is ISO-8859-1") << QByteArray("/api/v1/devices") << 404
                                                       << QByteArray("application/json; charset=x-no-such-set")
                                                       << QByteArray("{\"error\":\"\xC0\"}") << u"À"_qs << std::optional(404) << noUrl;
        QTest::newRow("windows-1251") << QByteArray("/api/v1/devices") << 404
                                      << QByteArray("application/json; charset=windows-1251")
                                      << QByteArray("{\"error\":\"\xD1\xE5\xF0\xE2\xE5\xF0 \xED\xE5\xE4\xEE\xF1\xF2\xF3\xEF\xE5\xED\"}")
                                      << u"Сервер недоступен"_qs << std::optional(404) << noUrl;
        // The charset value may stand in quotes, which must be taken off before the name is looked
        // up.
        QTest::newRow("KOI8-R") << QByteArray("/api/v1/devices") << 404 << QByteArray("application/json; charset=\"KOI8-R\"")
                                << QByteArray("{\"error\":\"\xF3\xC5\xD2\xD7\xC5\xD2\"}") << u"Сервер"_qs
                                << std::optional(404) << noUrl;
        // The JSON is complete before the last byte, but 82 starts a two-byte character in
        // Shift_JIS and nothing follows it. Decoding covers the whole body, so the reply is
        // refused although the object in front could be parsed.
        QTest::newRow("invalid bytes in a named set") << QByteArray("/api/v1/devices") << 404
                                                      << QByteArray("application/json; charset=Shift_JIS")
                                                      << QByteArray("{\"error\":\"x\"}\x82") << kInvalidReply << none << noUrl;
        // Media type, parameter name and charset name are matched without regard to case.
        QTest::newRow("quoted UTF-8 charset") << QByteArray("/api/v1/devices") << 404
                                              << QByteArray("Application/JSON; Charset=\"UTF-8\"")
                                              << QByteArray("{\"error\":\"Сервер\"}") << u"Сервер"_qs << std::optional(404) << noUrl;
        // JSON without a charset is read as UTF-8, with no second try as ISO-8859-1 when that
        // fails.
        QTest::newRow("invalid UTF-8") << QByteArray("/api/v1/devices") << 404 << json
                                       << QByteArray("{\"error\":\"caf\xE9\"}") << kInvalidReply << none << noUrl;
        // US-ASCII is held to its seven bits: E9 is refused here, although the same bytes pass as
        // latin1 above.
        QTest::newRow("non-ASCII in US-ASCII") << QByteArray("/api/v1/devices") << 404
                                               << QByteArray("application/json; charset=us-ascii")
                                               << QByteArray("{\"error\":\"caf\xE9\"}") << kInvalidReply << none << noUrl;
        QTest::newRow("delete refused") << QByteArray("/api/v1/devices/k1") << 404 << json
                                        << QByteArray(R"({"error":"device not found"})")
                                        << u"Төхөөрөмж олдсонгүй"_qs << std::optional(404) << noUrl;
        QTest::newRow("delete refused undecodable") << QByteArray("/api/v1/devices/k1") << 500 << QByteArray("text/html")
                                                    << QByteArray("\xFF oops") << kInvalidReply << none << noUrl;
    }

    void refusals()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        // The trailing slash tells a single device from the list: /api/v1/devices/k1 is a DELETE,
        // while /api/v1/devices has no slash at the end and stays a GET.
        const QByteArray method = target == "/api/v1/auth/login" ? "POST"
                : target.startsWith("/api/v1/devices/")          ? "DELETE"
                                                                 : "GET";
        // The Content-Type comes from the row because it decides how the body bytes are decoded.
        m_server->setResponse(method, target, Response{status, {{"Content-Type", contentType}}, body});

        std::optional<ApiException> error;
        const QString t = QStringLiteral("tok");
        // The target chooses the client call. The last branch serves the /api/v1/devices/k1 rows,
        // so the key passed there must stay the one in their target.
        if (target == "/api/v1/auth/login")
            error = errorOf<ApiException>(m_api->login(u"a@b.mn"_qs, u"x"_qs));
        else if (target == "/api/v1/servers")
            error = errorOf<ApiException>(m_api->fetchServers(t));
        else if (target == "/api/v1/vpn/config")
            error = errorOf<ApiException>(m_api->fetchVpnConfig(t, std::nullopt));
        else if (target == "/api/v1/devices")
            error = errorOf<ApiException>(m_api->fetchDevices(t));
        else
            error = errorOf<ApiException>(m_api->deleteDevice(t, u"k1"_qs));

        QVERIFY(error);
        // QTEST compares with the named column of the current row, so the expected values need no
        // QFETCH.
        QTEST(error->message(), "message");
        // For a refusal the general error text is the message itself, with no prefix or status
        // added.
        QCOMPARE(error->text(), error->message());
        QTEST(error->statusCode(), "statusCode");
        QTEST(error->subscribeUrl(), "subscribeUrl");
    }

    // The charset rules hold for accepted replies as well: byte E9 in a server name must arrive as
    // é, not be refused as broken UTF-8.
    void successDecodesCharset()
    {
        m_server->setResponse("GET", "/api/v1/servers",
                              Response{200, {{"Content-Type", "application/json; charset=ISO-8859-1"}},
                                       "{\"servers\":[{\"id\":1,\"name\":\"caf\xE9-1\"}]}"});
        const auto servers = test::await(m_api->fetchServers(u"t"_qs));
        QCOMPARE(servers.size(), 1);
        QCOMPARE(servers[0].name, u"café-1"_qs);
    }

    // A readable object with a field of the wrong type ends as MalformedReplyError, even at 400 or
    // 402, and its text names the field. A body that is no object at all ends as ApiException
    // instead, as refusals() shows.
    void wrongTypesAreMalformedNotRefusals()
    {
        // The id is a string where a number belongs. The index in servers[0].id tells which entry
        // of the list was at fault.
        m_server->setResponse("GET", "/api/v1/servers", Response::json(200, R"({"servers":[{"id":"1"}]})"));
        auto e = errorOf<MalformedReplyError>(m_api->fetchServers(u"t"_qs));
        QVERIFY(e);
        QVERIFY(e->text().contains(u"servers[0].id"));

        // Only a null error falls through to "message"; a number in its place is malformed.
        m_server->setResponse("GET", "/api/v1/devices", Response::json(400, R"({"error":42})"));
        e = errorOf<MalformedReplyError>(m_api->fetchDevices(u"t"_qs));
        QVERIFY(e);
        QVERIFY(e->text().contains(u"\"error\" must be a string"));

        // The target includes the query because the call below passes server 1. A subscribe_url
        // may be null, but if it has a value, that must be a string.
        m_server->setResponse("GET", "/api/v1/vpn/config?server_id=1", Response::json(402, R"({"error":"x","subscribe_url":1})"));
        e = errorOf<MalformedReplyError>(m_api->fetchVpnConfig(u"t"_qs, 1));
        QVERIFY(e);
        QVERIFY(e->text().contains(u"subscribe_url"));
    }

    // The key must stay one path segment. Characters that RFC 3986 allows in a segment go out as
    // they are; the rest are percent-encoded byte by byte from their UTF-8 form.
    void deleteWithoutBodyAndKeyAsOneSegment_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("plain") << u"d3f1-AB_9.x~"_qs << QByteArray("/api/v1/devices/d3f1-AB_9.x~");
        QTest::newRow("sub-delimiters, colon and at as they are")
                << u"dev:1@home.lan~x_y-z"_qs << QByteArray("/api/v1/devices/dev:1@home.lan~x_y-z");
        QTest::newRow("every pchar") << u"!$&'()*+,;=:@"_qs << QByteArray("/api/v1/devices/!$&'()*+,;=:@");
        QTest::newRow("blank") << u"a b"_qs << QByteArray("/api/v1/devices/a%20b");
        // The percent sign itself becomes %25, so dev%2Fkey travels as dev%252Fkey, and decoding
        // it once gives back the key as it was. Passing it through unescaped would turn it into
        // dev/key at the other end.
        QTest::newRow("percent is escaped, not decoded") << u"dev%2Fkey"_qs << QByteArray("/api/v1/devices/dev%252Fkey");
        // Each of the four letters is two bytes in UTF-8, which makes eight escapes.
        QTest::newRow("non-ASCII") << u"ключ"_qs << QByteArray("/api/v1/devices/%D0%BA%D0%BB%D1%8E%D1%87");
        QTest::newRow("slash") << u"x/y"_qs << QByteArray("/api/v1/devices/x%2Fy");
        QTest::newRow("query") << u"?q"_qs << QByteArray("/api/v1/devices/%3Fq");
        QTest::newRow("fragment") << u"a#b"_qs << QByteArray("/api/v1/devices/a%23b");
        // The dots are legal and stay; escaping the slashes is what keeps the path under
        // /api/v1/devices/.
        QTest::newRow("traversal") << u"../../auth/login"_qs << QByteArray("/api/v1/devices/..%2F..%2Fauth%2Flogin");
        QTest::newRow("controls") << u"a\tb\u007F"_qs << QByteArray("/api/v1/devices/a%09b%7F");
    }

    void deleteWithoutBodyAndKeyAsOneSegment()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, target);
        m_server->setResponse("DELETE", target, Response{204, {}, {}});
        // The outcome is kept and checked last. QCOMPARE leaves the function at the first
        // mismatch, so a wrongly escaped key is reported as the two differing targets and not as a
        // bare refusal.
        const auto refused = errorOf<ApiException>(m_api->deleteDevice(u"t"_qs, key));
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(m_server->requests().first().target, target);
        QVERIFY(!refused); // a 204 without a body succeeds
    }

    // Escaping cannot help these keys. Dots are legal in a path, so "." and ".." would be taken as
    // dot segments and change the path, and an empty key would leave no segment at all. They are
    // refused before anything is sent.
    void keysThatAreNoSegmentAreRefused()
    {
        for (const QString &key : {u""_qs, u"."_qs, u".."_qs}) {
            const auto e = errorOf<ArgumentError>(m_api->deleteDevice(u"t"_qs, key));
            QVERIFY(e);
            QCOMPARE(e->text(), QStringLiteral("Invalid argument(s): invalid device key: \"%1\"").arg(key));
        }
        QVERIFY(m_server->requests().isEmpty());
    }

    void redirectIsNotFollowed()
    {
        // The second server answers with one entry while the redirect's own body holds an empty
        // list, so a followed redirect would show in the result as well as in the recorded
        // requests.
        TlsTestServer elsewhere;
        elsewhere.setResponse("GET", "/api/v1/servers", Response::json(200, R"({"servers":[{"id":9}]})"));
        m_server->setResponse("GET", "/api/v1/servers",
                              Response{302, {{"Location", (elsewhere.origin() + "/api/v1/servers").toLatin1()},
                                             {"Content-Type", "application/json"}},
                                       R"({"servers":[]})"});
        // A 3xx is a status below 400: its own body is the answer.
        QVERIFY(test::await(m_api->fetchServers(u"tok"_qs)).isEmpty());
        // Gives a request sent in the background time to arrive; without the wait the check could
        // pass too early.
        QTest::qWait(100);
        QVERIFY(elsewhere.requests().isEmpty());
    }

    void cookiesAreNeverKept()
    {
        m_server->setResponse("GET", "/api/v1/servers",
                              Response{200, {{"Content-Type", "application/json"}, {"Set-Cookie", "sid=secret; Path=/"}},
                                       R"({"servers":[]})"});
        test::await(m_api->fetchServers(u"t"_qs));
        // The second call, on the same client, is the one that would carry the cookie back if it
        // had been kept.
        test::await(m_api->fetchServers(u"t"_qs));
        QCOMPARE(m_server->requests().size(), 2);
        QVERIFY(!m_server->requests()[1].hasHeader("Cookie"));
    }

    void transportFailures()
    {
        // Cut off mid-body: Qt still reports status 200 with the partial bytes.
        m_server->setResponse("GET", "/api/v1/servers", Response{200, {{"Content-Type", "application/json"}},
                                                                 R"({"servers":[)", Response::Mode::CutShort});
        auto e = errorOf<NetworkError>(m_api->fetchServers(u"t"_qs));
        QVERIFY(e);
        QVERIFY(!e->text().isEmpty());

        // A certificate the client does not trust.
        ApiClient untrusting(m_server->origin());
        // This client was given no extra certificate, so the test server's is unknown to it. The
        // text ends in parentheses with the detail, hence the comparison of its beginning only.
        e = errorOf<NetworkError>(untrusting.fetchServers(u"t"_qs));
        QVERIFY(e);
        QCOMPARE(e->code(), QNetworkReply::SslHandshakeFailedError);
        QVERIFY(e->text().startsWith(u"Серверийн гэрчилгээг баталгаажуулж чадсангүй. ("_qs));

        // A development CA read from its file at the first request; a file that cannot be
        // read trusts nothing more.
        QTemporaryDir dir;
        QFile pem(dir.filePath(u"ca.pem"_qs));
        QVERIFY(pem.open(QIODevice::WriteOnly));
        pem.write(TlsTestServer::certificate().toPem());
        // Closing writes out the buffered bytes; the client opens the file by its path and must
        // find it complete.
        pem.close();
        m_server->setResponse("GET", "/api/v1/servers", Response::json(200, R"({"servers":[]})"));
        ApiClient fromFile(m_server->origin(), HttpClientPolicy::withCaFile(pem.fileName()));
        QVERIFY(!errorOf<NetworkError>(fromFile.fetchServers(u"t"_qs)));
        // Has to be set before the client can log the warning. It is also a check: QTest fails the
        // test if the announced message does not appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot read the extra CA file .*missing.pem"_qs));
        ApiClient missingFile(m_server->origin(), HttpClientPolicy::withCaFile(dir.filePath(u"missing.pem"_qs)));
        e = errorOf<NetworkError>(missingFile.fetchServers(u"t"_qs));
        QVERIFY(e);
        QCOMPARE(e->code(), QNetworkReply::SslHandshakeFailedError);

        // Nobody listening.
        const QString origin = m_server->origin();
        m_server.reset();
        ApiClient nowhere(origin, {TlsTestServer::certificate()});
        e = errorOf<NetworkError>(nowhere.fetchServers(u"t"_qs));
        QVERIFY(e);
        QCOMPARE(e->code(), QNetworkReply::ConnectionRefusedError);
        // Said in Mongolian, with the network layer's own words for whoever must look closer.
        QCOMPARE(e->text(), u"Сервертэй холбогдож чадсангүй. Интернэт холболтоо шалгаад дахин оролдоно уу. ("_qs
                         + e->detail() + u')');
        QVERIFY(e->detail().contains(u"refused"_qs, Qt::CaseInsensitive));
    }

    // Idle connections are let go after each burst; that must never cut a request still open.
    void requestsOutliveTheIdleDropOfOthers()
    {
        // Stream mode answers but leaves the body open until the test writes to it, which keeps
        // this request in flight for as long as needed.
        m_server->setResponse("GET", "/api/v1/servers", Response{200, {}, {}, Response::Mode::Stream});
        m_server->setResponse("GET", "/api/v1/devices", Response::json(200, R"({"devices":[]})"));
        auto slow = m_api->fetchServers(u"t"_qs);
        // Makes sure the slow request has reached the server; otherwise it might not yet be open
        // when the devices call finishes and the idle drop comes round.
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        test::await(m_api->fetchDevices(u"t"_qs));
        QTest::qWait(100); // the drop's turn comes and goes with the slow request open
        m_server->writeToStreams(R"({"servers":[{"id":3,"name":"UB-1","online":true,"active_peers":5}]})");
        // The slow call can finish only now, with its body whole and the stream ended. Had the
        // drop cut it, the await below would not yield the list.
        m_server->closeStreams();
        const QList<ServerInfo> servers = test::await(std::move(slow));
        QCOMPARE(servers.size(), 1);
        QCOMPARE(servers.first().name, u"UB-1"_qs);

        // Both answered: the connections went, and the next request makes its own.
        QTest::qWait(50);
        QCOMPARE(test::await(m_api->fetchDevices(u"t"_qs)).devices.size(), 0);
        // One slow request and two device calls: nothing was sent a second time to make up for a
        // lost connection.
        QCOMPARE(m_server->requests().size(), 3);
    }

    void disposeEndsRequestsInFlight()
    {
        m_server->setResponse("GET", "/api/v1/servers", Response{200, {}, {}, Response::Mode::Stream});
        auto pending = m_api->fetchServers(u"t"_qs);
        // dispose() must meet a request that is already with the server, not one still waiting to
        // be sent.
        QTRY_COMPARE(m_server->openStreamCount(), 1);
        m_api->dispose();
        const auto e = errorOf<NetworkError>(std::move(pending));
        QVERIFY(e);
        // Ended calls do finish, with an ordinary NetworkError whose code says cancelled, so
        // whoever awaits them is not left hanging. A call started after dispose() gets a
        // StateError instead.
        QCOMPARE(e->code(), QNetworkReply::OperationCanceledError);
        QVERIFY(errorOf<StateError>(m_api->fetchDevices(u"t"_qs)));
    }
};

// Networking needs an event loop but no GUI, so a core application is enough. The class is defined
// in this .cpp, which is why its moc output is included below.
QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_api_client.moc"
