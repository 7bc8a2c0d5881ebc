/*
 * Checks the rules a tunnel configuration must meet before the daemon's core accepts it.
 * ConfigPolicy::check either returns a TunnelPlan, whose text is rewritten in one fixed form, or
 * throws a PolicyError, whose message is compared word for word. Most refusal cases start from one
 * valid configuration and spoil a single spot, so the message shows which rule caught it.
 * Interface names have their own check, which answers with true or false.
 */
#include "tunneld/core/config_policy.h"

#include <QtTest>

using tirvo::tunneld::ConfigPolicy;
using tirvo::tunneld::PolicyError;
using tirvo::tunneld::TunnelPlan;

namespace {
const QString kKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kPub = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

QString withInterface(const QString &extra)
{
    return "[Interface]\nPrivateKey = " + kKey + "\nAddress = 10.9.0.2/32\n" + extra + "\n[Peer]\nPublicKey = " + kPub
            + "\nEndpoint = vpn.example.mn:51820\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n";
}
} // namespace

class TestConfigPolicy : public QObject
{
    Q_OBJECT

private slots:
    void acceptsWhatWgQuickDocuments()
    {
        // Mixes what a hand-written file may hold: CRLF line ends, lower-case names, comments on
        // their own line and after a value, and an = without blanks.
        const QString text = "# issued for bat\r\n[interface]\r\nprivatekey=" + kKey
                + "   # ours\r\nAddress = 10.9.0.2/32, fd00::2/128\r\nDNS = 10.9.0.1, vpn.internal\r\nMTU = 1420\r\n"
                  "ListenPort = 51000\r\n\r\n[Peer]\r\nPublicKey = "
                + kPub + "\r\nPresharedKey = " + kKey
                + "\r\nEndpoint = [2001:db8::1]:51820\r\nAllowedIPs = 0.0.0.0/0, ::/0\r\nPersistentKeepalive = 25\r\n";
        const TunnelPlan c = ConfigPolicy::check(text);
        QCOMPARE(c.firstPeerPublicKey(), kPub);
        QVERIFY(c.hasPersistentKeepalive());
        // The plan's text is rebuilt, not copied: names in their usual spelling, LF line ends, one
        // blank on each side of the =, and no comments or empty lines. The values themselves and
        // the order of the lines are kept.
        QCOMPARE(c.text(), "[Interface]\nPrivateKey = " + kKey
                                 + "\nAddress = 10.9.0.2/32, fd00::2/128\nDNS = 10.9.0.1, vpn.internal\nMTU = 1420\n"
                                   "ListenPort = 51000\n[Peer]\nPublicKey = "
                                 + kPub + "\nPresharedKey = " + kKey
                                 + "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n");
        QVERIFY(!ConfigPolicy::check(withInterface({})).hasPersistentKeepalive());
    }

    void refuses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        // Each of these keys is refused by name, whatever its value, and gets a message of its own
        // rather than the one for unknown keys.
        for (const char *key : {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"}) {
            QTest::newRow(key) << withInterface(QString::fromLatin1(key) + " = touch /tmp/owned")
                               << QString::fromLatin1(key) + " is not allowed: it would run commands as root.";
        }
        // Names match without regard to case, and the message uses the usual spelling, not the one
        // typed.
        QTest::newRow("any case") << withInterface("postup=id") << "PostUp is not allowed: it would run commands as root.";
        QTest::newRow("unknown key") << withInterface("Hook = x") << "Unknown key \"Hook\" on line 4 in [Interface].";
        QTest::newRow("peer key in interface") << withInterface("Endpoint = a:1") << "Unknown key \"Endpoint\" on line 4 in [Interface].";
        // A key pasted without its name leaves its own characters before the first =, where a name
        // is expected. The message must not quote them, or the secret would end up wherever errors
        // are shown; a short word such as Hook is quoted.
        QTest::newRow("key material before a stray =")
                << withInterface("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=") << "Unknown key on line 4 in [Interface].";
        // Letters alone can still be part of a key, so this name is left out of the message too.
        QTest::newRow("letters of a key") << withInterface("QWxhZGRpbjpvcGVuIHNlc2FtZQ = x") << "Unknown key on line 4 in [Interface].";
        QTest::newRow("shell in MTU") << withInterface("MTU = a[$(id)]") << "The value of MTU is not valid.";
        QTest::newRow("shell in DNS") << withInterface("DNS = 1.1.1.1; id") << "The value of DNS is not valid.";
        QTest::newRow("Table hands over routing") << withInterface("Table = off") << "Unknown key \"Table\" on line 4 in [Interface].";
        QTest::newRow("FwMark hands over rules") << withInterface("FwMark = 0x1234") << "Unknown key \"FwMark\" on line 4 in [Interface].";
        {
            QString peers = withInterface({});
            // withInterface already holds one peer, so 16 more make 17, one past the limit.
            for (int i = 0; i < 16; ++i)
                peers += "[Peer]\nPublicKey = " + kPub + "\n";
            QTest::newRow("17 peers") << peers << "At most 16 [Peer] sections are allowed.";
            QStringList blocks;
            for (int i = 0; i < 1025; ++i)
                blocks.append(QStringLiteral("10.%1.%2.0/24").arg(i / 256).arg(i % 256));
            QTest::newRow("1025 AllowedIPs") << withInterface({}) + "AllowedIPs = " + blocks.join(u", ")
                                             << "At most 1024 AllowedIPs entries are allowed.";
        }
        // The message names the field but does not repeat the value, which could be a mistyped
        // secret.
        QTest::newRow("bad key") << withInterface("").replace(kKey, "not-a-key") << "The value of PrivateKey is not valid.";
        // The control character is reported ahead of the bad DNS value it also makes, so that
        // message names the line and not the key.
        QTest::newRow("control character") << withInterface(QStringLiteral("DNS = 1.1.1.1\x01")) << "Line 4 holds a control character.";
        QTest::newRow("no peer") << "[Interface]\nPrivateKey = " + kKey << "The configuration needs an [Interface] and a [Peer] section.";
        QTest::newRow("peer without key") << "[Interface]\nPrivateKey = " + kKey + "\n[Peer]\nEndpoint = a:1"
                                          << "Every [Peer] needs a PublicKey.";
        QTest::newRow("two interfaces") << withInterface("[Interface]") << "Only one [Interface] section is allowed.";
        QTest::newRow("other section") << withInterface("[Extra]") << "Unknown section on line 4.";
        QTest::newRow("line without =") << withInterface("just words") << "Line 4 is not of the form Key = Value.";
        QTest::newRow("before any section") << "Address = 1.2.3.4/32\n" + withInterface("") << "Line 1 stands before any section.";
    }

    void refuses()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        try {
            ConfigPolicy::check(text);
            // QFAIL records the failure and returns, so an accepted text cannot pass as a refused
            // one.
            QFAIL("accepted");
        } catch (const PolicyError &e) {
            QCOMPARE(e.message(), message);
        }
    }

    void interfaceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("wg0") << "wg0" << true;
        QTest::newRow("all allowed characters") << "a_b=c+d.e-F9" << true;
        // Fifteen is the longest name Linux takes: its 16-byte name field includes the closing
        // NUL.
        QTest::newRow("15 characters") << QString(15, u'a') << true;
        QTest::newRow("16 characters") << QString(16, u'a') << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("slash") << "../etc" << false;
        QTest::newRow("blank") << "wg 0" << false;
        // In a regular expression a plain $ also matches before a final newline, so a check built
        // that way would let this name through.
        QTest::newRow("newline at end") << "wg0\n" << false;
    }

    void interfaceNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(ConfigPolicy::isValidInterfaceName(name), valid);
    }
};

QTEST_GUILESS_MAIN(TestConfigPolicy)
#include "tst_config_policy.moc"
