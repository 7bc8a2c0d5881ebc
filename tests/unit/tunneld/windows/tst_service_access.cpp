// Who may reach the Windows service: its pipe's access list (as SDDL, checked on every
// platform) and, under Windows, the pipe itself with the client's account read from its token.
#include "tunneld/windows/pipe_access.h"

#ifdef Q_OS_WIN
#include "protocol/helper_protocol.h"
#include "tunneld/core/control_server.h"
#include "tunneld/core/peer_credentials.h"
#include "tunneld/windows/account_ids.h"

#include <QLocalSocket>
#include <QUuid>

#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>
#endif

#include <QtTest>

using namespace tirvo::tunneld::win;

#ifdef Q_OS_WIN
namespace {

QString currentUserSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(int(size), 0);
    QString sid;
    if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(
                reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
            sid = QString::fromWCharArray(text);
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return sid;
}

QString uniquePipe()
{
    return u"tirvo-test-"_qs + QUuid::createUuid().toString(QUuid::Id128);
}

// The first line a client gets, within 5 s (the service's loop running meanwhile); null when
// none came.
nlohmann::json firstLine(QLocalSocket &socket)
{
    QElapsedTimer timer;
    timer.start();
    while (!socket.canReadLine() && timer.elapsed() < 5000)
        QTest::qWait(20);
    const auto line = nlohmann::json::parse(socket.readLine().toStdString(), nullptr, false);
    return line.is_object() ? line : nlohmann::json();
}

bool connectTo(QLocalSocket &socket, const QString &name)
{
    socket.connectToServer(name);
    QElapsedTimer timer;
    timer.start();
    while (socket.state() != QLocalSocket::ConnectedState && timer.elapsed() < 5000)
        QTest::qWait(20);
    return socket.state() == QLocalSocket::ConnectedState;
}

} // namespace
#endif

class TestServiceAccess : public QObject
{
    Q_OBJECT

private slots:
    void pipeSddl_data()
    {
        QTest::addColumn<QStringList>("sids");
        QTest::addColumn<QString>("sddl");
        const QString base = u"D:P(A;;GA;;;S-1-5-18)(A;;GA;;;S-1-5-32-544)"_qs;
        QTest::newRow("no one else") << QStringList() << base;
        QTest::newRow("the users' group")
            << QStringList{ u"S-1-5-21-1004336348-1177238915-682003330-1013"_qs }
            << base + u"(A;;0x12018b;;;S-1-5-21-1004336348-1177238915-682003330-1013)"_qs;
        QTest::newRow("a user and a group")
            << QStringList{ u"S-1-5-21-1-2-3-1001"_qs, u"S-1-5-32-545"_qs }
            << base + u"(A;;0x12018b;;;S-1-5-21-1-2-3-1001)(A;;0x12018b;;;S-1-5-32-545)"_qs;
        QTest::newRow("SYSTEM and Administrators once")
            << QStringList{ u"S-1-5-18"_qs, u"S-1-5-32-544"_qs } << base;
        // Text that is no SID adds nothing of its own: the whole list is refused.
        QTest::newRow("an entry smuggled in")
            << QStringList{ u"S-1-5-32-545)(A;;GA;;;WD"_qs } << QString();
        QTest::newRow("an alias") << QStringList{ u"WD"_qs } << QString();
        QTest::newRow("empty") << QStringList{ QString() } << QString();
    }

    void pipeSddl()
    {
        QFETCH(QStringList, sids);
        QFETCH(QString, sddl);
        QCOMPARE(tirvo::tunneld::win::pipeSddl(sids), sddl);
    }

    void theUsersRightsStopShortOfServingThePipe()
    {
        // FILE_CREATE_PIPE_INSTANCE (0x4) would let a user's program make an instance of the
        // service's pipe and take other users' requests; full control is for SYSTEM and admins.
        const QString sddl = tirvo::tunneld::win::pipeSddl({ u"S-1-5-32-545"_qs });
        const QString rights = sddl.section(u"(A;;"_qs, 3, 3).section(u';', 0, 0);
        bool ok = false;
        const uint mask = rights.toUInt(&ok, 16);
        QVERIFY(ok);
        QCOMPARE(mask & 0x4u, 0u);
        QCOMPARE(mask & 0x3u, 0x3u); // read and write data
        QCOMPARE(privateFolderSddl(), u"D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"_qs);
    }

    void pipePath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::newRow("bare") << u"tirvo-tunneld"_qs << uR"(\\.\pipe\tirvo-tunneld)"_qs;
        QTest::newRow("full") << uR"(\\.\pipe\tirvo-tunneld)"_qs << uR"(\\.\pipe\tirvo-tunneld)"_qs;
        QTest::newRow("another machine's") << uR"(\\host\pipe\x)"_qs << QString();
        QTest::newRow("a further backslash") << uR"(a\b)"_qs << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void pipePath()
    {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QCOMPARE(tirvo::tunneld::win::pipePath(name), path);
    }

#ifdef Q_OS_WIN
    void theServiceKnowsWhoIsAsking()
    {
        const QString sid = currentUserSid();
        QVERIFY(isSidText(sid));
        const QString name = uniquePipe();
        tirvo::tunneld::ControlServer server({ { accountId(sid) }, {} });
        server.greeting = [] { return nlohmann::json{ { tirvo::protocol::kEvent, "hello" } }; };
        std::optional<unsigned> seen;
        server.onRequest = [&](QLocalSocket *client, nlohmann::json) {
            seen = tirvo::tunneld::ControlServer::uidOf(client);
        };
        QString error;
        QVERIFY2(server.listen(name, &error), qPrintable(error));

        // The pipe carries our access list (read through a connection of its own).
        HANDLE probe
            = ::CreateFileW(reinterpret_cast<LPCWSTR>(tirvo::tunneld::win::pipePath(name).utf16()),
                READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(probe != INVALID_HANDLE_VALUE);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PACL dacl = nullptr;
        const DWORD read = ::GetSecurityInfo(probe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
            nullptr, nullptr, &dacl, nullptr, &descriptor);
        ::CloseHandle(probe);
        QCOMPARE(read, DWORD(ERROR_SUCCESS));
        LPWSTR text = nullptr;
        QVERIFY(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
        const QString got = QString::fromWCharArray(text);
        ::LocalFree(text);
        ::LocalFree(descriptor);
        QVERIFY2(got.contains(u";;;"_qs + sid + u')', Qt::CaseInsensitive), qPrintable(got));
        QVERIFY2(got.contains(u";;;SY)"_qs) && got.contains(u";;;BA)"_qs), qPrintable(got));
        QVERIFY2(!got.contains(u";;;WD)"_qs), qPrintable(got));

        QLocalSocket client;
        QVERIFY(connectTo(client, name));
        const auto greeting = firstLine(client);
        QVERIFY(greeting.is_object());
        QCOMPARE(greeting.value(tirvo::protocol::kEvent, ""), "hello");
        client.write("{\"id\":1,\"op\":\"x\"}\n");
        client.flush();
        QTRY_VERIFY(seen.has_value());
        QCOMPARE(sidOfAccount(*seen), sid.toUpper());

        // A second service on the same name is refused: the first instance is ours.
        tirvo::tunneld::ControlServer second({ { accountId(sid) }, {} });
        QVERIFY(!second.listen(name, &error));
    }

    void anAccountNotAllowedIsRefused()
    {
        // The pipe admits SYSTEM and the Administrators whatever the list says; the service
        // still serves only the accounts it was told of.
        const QString name = uniquePipe();
        tirvo::tunneld::ControlServer server({ { accountId(u"S-1-5-21-1-2-3-1001"_qs) }, {} });
        QString error;
        QVERIFY2(server.listen(name, &error), qPrintable(error));
        QLocalSocket client;
        QVERIFY(connectTo(client, name)); // this account is an administrator here
        const auto line = firstLine(client);
        QVERIFY(line.is_object());
        QCOMPARE(line.value(tirvo::protocol::kEvent, ""), tirvo::protocol::kEventRefused);
    }
#endif
};

QTEST_GUILESS_MAIN(TestServiceAccess)
#include "tst_service_access.moc"
