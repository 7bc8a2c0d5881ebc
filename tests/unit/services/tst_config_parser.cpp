/*
 * Feeds literal configuration texts to the parser and checks either the resulting fields or the
 * exact error message. Qt Test runs parses() and fails() once for each row added by the slot of
 * the same name ending in _data, and QFETCH takes the row's columns by name. Accepted rows check
 * which endpoint is found and that the text survives apart from trimming at its two ends. Rejected
 * rows fix which of three messages is raised when more than one could apply.
 */
#include "core/services/config_parser.h"

#include <QtTest>

using namespace tirvo;

namespace {
// The messages are compared in full, so a change of wording in the parser has to be made here too.
const QString kNoSections = QStringLiteral("Invalid config: must include [Interface] and [Peer] sections.");
const QString kNoEndpoint = QStringLiteral("Missing [Peer] Endpoint (host:port).");
const QString kNoKey = QStringLiteral("Missing [Interface] PrivateKey.");
const QString kKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
} // namespace

class TestConfigParser : public QObject
{
    Q_OBJECT

private slots:
    void parses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("endpoint");

        QTest::newRow("usual file") << "[Interface]\nPrivateKey = " + kKey + "\nAddress = 10.8.0.2/32\nDNS = 1.1.1.1\n\n"
                                       "[Peer]\nPublicKey = abc=\nEndpoint = vpn.example.mn:51820\nAllowedIPs = 0.0.0.0/0\n"
                                    << "vpn.example.mn:51820";
        QTest::newRow("no blank before =") << "[Interface]\nPrivateKey=" + kKey + "\n[Peer]\nEndpoint=1.2.3.4:51820"
                                           << "1.2.3.4:51820";
        // Neither the CR before each LF nor the indentation may reach the result: the value
        // between = and the line end is trimmed to h:1.
        QTest::newRow("crlf and indentation") << "\r\n  [Interface]\r\n\tPrivateKey = " + kKey + "\r\n[Peer]\r\n  Endpoint =  h:1  \r\n"
                                              << "h:1";
        // The only headers in their usual spelling stand in the comment line. The ones that open
        // the sections are lower-case, and the text must still parse.
        QTest::newRow("lower-case headers, named in comments")
                << "# [Interface] and [Peer]\n[interface]\nPrivateKey = " + kKey + "\n[peer]\nEndpoint = h:2"
                << "h:2";
        // A peer without an endpoint is passed over, and a later endpoint does not replace one
        // already found: of three peers, the second supplies the value.
        QTest::newRow("first peer with an endpoint wins")
                << "[Interface]\nPrivateKey = " + kKey + "\n[Peer]\nPublicKey = a\n[Peer]\nEndpoint = second:2\n[Peer]\nEndpoint = third:3"
                << "second:2";
        QTest::newRow("trailing comment stays in the value")
                << "[Interface]\nPrivateKey = " + kKey + "\n[Peer]\nEndpoint = h:1 # main" << "h:1 # main";
        QTest::newRow("later = belong to the value") << "[Interface]\nPrivateKey = " + kKey + "\n[Peer]\nEndpoint = a=b=" << "a=b=";
    }

    void parses()
    {
        QFETCH(QString, text);
        QFETCH(QString, endpoint);
        const VpnConfig c = ConfigParser::parse(text, QStringLiteral("VPN (bat@example.mn)"));
        QCOMPARE(c.serverAddress, endpoint);
        QCOMPARE(c.wgQuickConfig, text.trimmed());
        QCOMPARE(c.name, QStringLiteral("VPN (bat@example.mn)"));
    }

    void keepsTextAsWritten()
    {
        // Only the two ends are trimmed. The CR LF pairs and the two blanks before PrivateKey have
        // to come back unchanged.
        const QString text = "  \r\n[Interface]\r\n  PrivateKey = " + kKey + "\r\n[Peer]\r\nEndpoint = h:1\r\n\n ";
        QCOMPARE(ConfigParser::parse(text, {}).wgQuickConfig,
                 "[Interface]\r\n  PrivateKey = " + kKey + "\r\n[Peer]\r\nEndpoint = h:1");
    }

    // The three failures, in the order they are tested.
    void fails_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");

        QTest::newRow("empty") << "" << kNoSections;
        QTest::newRow("capital headers") << "[INTERFACE]\nPrivateKey = k\n[PEER]\nEndpoint = h:1" << kNoSections;
        QTest::newRow("no peer") << "[Interface]\nPrivateKey = k\nEndpoint = h:1" << kNoSections;
        QTest::newRow("both keys missing: endpoint first") << "[Interface]\n[Peer]\n" << kNoEndpoint;
        QTest::newRow("endpoint in interface") << "[Interface]\nPrivateKey = k\nEndpoint = h:1\n[Peer]\n" << kNoEndpoint;
        QTest::newRow("endpoint empty") << "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint =   " << kNoEndpoint;
        QTest::newRow("endpoint lower case") << "[Interface]\nPrivateKey = k\n[Peer]\nendpoint = h:1" << kNoEndpoint;
        // One blank before = is accepted, as the usual file shows, but two blanks or a tab make it
        // a different key.
        QTest::newRow("two blanks before =") << "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint  = h:1" << kNoEndpoint;
        QTest::newRow("tab before =") << "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint\t= h:1" << kNoEndpoint;
        QTest::newRow("longer key name") << "[Interface]\nPrivateKey = k\n[Peer]\nEndpoints = h:1" << kNoEndpoint;
        QTest::newRow("commented endpoint") << "[Interface]\nPrivateKey = k\n[Peer]\n# Endpoint = h:1" << kNoEndpoint;
        // A header must fill its line to open a section, so Endpoint still counts as part of
        // [Interface] here. The error is about the endpoint and not the sections, so [Peer] does
        // count as present.
        QTest::newRow("header with comment opens no peer")
                << "[Interface]\nPrivateKey = k\n[Peer] # main\nEndpoint = h:1" << kNoEndpoint;
        QTest::newRow("lone CR is no line break") << "[Interface]\nPrivateKey = k\n[Peer]\rEndpoint = h:1" << kNoEndpoint;
        QTest::newRow("key in peer") << "[Interface]\n[Peer]\nPrivateKey = k\nEndpoint = h:1" << kNoKey;
        QTest::newRow("key empty") << "[Interface]\nPrivateKey=\n[Peer]\nEndpoint = h:1" << kNoKey;
    }

    void fails()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        try {
            ConfigParser::parse(text, QStringLiteral("x"));
            QFAIL("no error raised");
        } catch (const ConfigParseException &e) {
            QCOMPARE(e.message(), message);
            // Both accessors give the bare message, with no type name in front.
            QCOMPARE(e.text(), message);
        }
    }
};

QTEST_GUILESS_MAIN(TestConfigParser)
#include "tst_config_parser.moc"
