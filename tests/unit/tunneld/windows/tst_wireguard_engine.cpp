#include "tunneld/core/config_policy.h"
#include "tunneld/windows/engine_config.h"
#include "tunneld/windows/wireguard_engine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using tirvo::tunneld::ConfigPolicy;
using tirvo::tunneld::PeerState;
using tirvo::tunneld::TunnelPlan;
using tirvo::tunneld::win::packConfiguration;
using tirvo::tunneld::win::ResolvedEndpoint;
using tirvo::tunneld::win::WireGuardEngine;

namespace {

// The four keys differ, so a private, peer or shared key packed into the wrong field fails a
// comparison.
const QString kPrivate = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const QString kPeerA = QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=");
const QString kPeerB = QStringLiteral("QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=");
const QString kShared = QStringLiteral("YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=");
const QString kAdapter = QStringLiteral("TIRVO VPN");
// What the stand-in gives for every adapter's LUID.
constexpr quint64 kStandinLuid = (53ull << 48) | (1ull << 24);

// A folder of the test's own with the stand-in as its wireguard.dll.
bool withStandin(const QTemporaryDir &dir)
{
    // QFile::copy does not overwrite: a second call for the same folder returns false.
    return QFile::copy(QString::fromUtf8(TIRVO_WIREGUARD_STANDIN), dir.filePath(QStringLiteral("wireguard.dll")));
}

// The stand-in's calls so far, one object a call.
QList<QJsonObject> calls(const QTemporaryDir &dir, const QString &name = {})
{
    // The log is read from its start each time, so sizes count from the beginning of the test and
    // value(0) is the first such call, not the latest.
    QFile file(dir.filePath(QStringLiteral("wireguard-standin.log")));
    QList<QJsonObject> lines;
    // With no log to open the list is empty, which is how a DLL that was never called looks.
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // A newline at the end of the log leaves an empty last piece; without the isEmpty check below,
    // a listing of all calls would count it as one more.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject call = QJsonDocument::fromJson(line).object();
        if (!line.isEmpty() && (name.isEmpty() || call.value(u"call").toString() == name))
            lines.append(call);
    }
    return lines;
}

// The two peers are opposites: the first has a shared key and an endpoint but no keepalive, the
// second only a keepalive. Each optional field is thus checked both present and absent.
TunnelPlan plan()
{
    return ConfigPolicy::check("[Interface]\nPrivateKey = " + kPrivate
                               + "\nAddress = 10.8.0.2/32\nListenPort = 51000\n[Peer]\nPublicKey = " + kPeerA
                               + "\nPresharedKey = " + kShared
                               + "\nEndpoint = vpn.example.mn:51820\nAllowedIPs = 10.0.0.0/8, fd00::/64\n[Peer]\nPublicKey = "
                               + kPeerB + "\nAllowedIPs = 192.168.7.0/24\nPersistentKeepalive = 60\n");
}

std::unique_ptr<WireGuardEngine> load(const QTemporaryDir &dir, QString *whyNot, bool requireSignature = false)
{
    WireGuardEngine::Options options;
    options.folder = dir.path();
    options.requireSignature = requireSignature;
    return WireGuardEngine::load(options, whyNot);
}

} // namespace

// Each slot makes its own folder and engine, so no log or adapter carries over and the tests can
// run alone or in any order.
class TestWireGuardEngine : public QObject
{
    Q_OBJECT

private slots:
    void aTunnelsLife()
    {
        // Declared before the engine so that it is destroyed after it: the engine still closes its
        // adapter through the DLL in this folder.
        QTemporaryDir dir;
        QVERIFY(withStandin(dir));
        QString whyNot;
        std::unique_ptr<WireGuardEngine> engine = load(dir, &whyNot);
        QVERIFY2(engine, qPrintable(whyNot));
        QCOMPARE(calls(dir, u"WireGuardSetLogger"_qs).value(0).value(u"set").toBool(), true);
        QVERIFY(!engine->isOpen());
        QCOMPARE(engine->luid(), quint64(0));

        QVERIFY2(engine->openOrCreate(kAdapter, &whyNot), qPrintable(whyNot));
        QVERIFY(engine->isOpen());
        QVERIFY(engine->adapterExists(kAdapter));
        const QList<QJsonObject> created = calls(dir, u"WireGuardCreateAdapter"_qs);
        QCOMPARE(created.size(), qsizetype(1));
        QCOMPARE(created[0].value(u"name").toString(), kAdapter);
        QCOMPARE(created[0].value(u"tunnelType").toString(), u"TIRVO VPN"_qs);
        QCOMPARE(created[0].value(u"guid").toString(), QString::fromLatin1(WireGuardEngine::kAdapterGuid));
        QCOMPARE(engine->luid(), kStandinLuid);

        // The first peer's host name resolved by the caller; the second has no endpoint.
        const QByteArray packed = packConfiguration(plan(), {{QHostAddress(u"192.0.2.1"_qs), 51820}, {}});
        // Endpoints are matched to peers by position, so the empty second entry is what leaves the
        // second peer without one.
        QVERIFY2(engine->configure(packed, &whyNot), qPrintable(whyNot));
        const QJsonObject set = calls(dir, u"WireGuardSetConfiguration"_qs).value(0);
        QCOMPARE(set.value(u"privateKey").toString(), kPrivate);
        QCOMPARE(set.value(u"listenPort").toInt(), 51000);
        // Replacing the peers keeps those of an earlier configuration from lingering on an adapter
        // that already had some.
        QCOMPARE(set.value(u"replacePeers").toBool(), true);
        const QJsonArray peers = set.value(u"peers").toArray();
        QCOMPARE(peers.size(), qsizetype(2));
        const QJsonObject first = peers[0].toObject();
        QCOMPARE(first.value(u"publicKey").toString(), kPeerA);
        QCOMPARE(first.value(u"presharedKey").toBool(), true);
        QCOMPARE(first.value(u"endpoint").toString(), u"192.0.2.1:51820"_qs);
        // The text gives this peer no keepalive, so the 25 is filled in on the way to the DLL; the
        // second peer's own 60 is kept.
        QCOMPARE(first.value(u"keepalive").toInt(), 25);
        QCOMPARE(first.value(u"replaceAllowedIPs").toBool(), true);
        QCOMPARE(first.value(u"allowedIPs").toArray(), QJsonArray({u"10.0.0.0/8"_qs, u"fd00::/64"_qs}));
        const QJsonObject second = peers[1].toObject();
        QCOMPARE(second.value(u"publicKey").toString(), kPeerB);
        QCOMPARE(second.value(u"presharedKey").toBool(), false);
        QCOMPARE(second.value(u"endpoint").toString(), QString());
        QCOMPARE(second.value(u"keepalive").toInt(), 60);
        QCOMPARE(second.value(u"allowedIPs").toArray(), QJsonArray({u"192.168.7.0/24"_qs}));

        QVERIFY2(engine->setUp(true, &whyNot), qPrintable(whyNot));
        QCOMPARE(calls(dir, u"WireGuardSetAdapterState"_qs).value(0).value(u"state").toString(), u"up"_qs);

        // No handshake until the stand-in is cued.
        std::optional<QList<PeerState>> read = engine->readPeers();
        QVERIFY(read);
        QCOMPARE(read->size(), qsizetype(2));
        QCOMPARE(read->at(0).publicKey, QByteArray::fromBase64(kPeerA.toLatin1()));
        QCOMPARE(read->at(0).endpoint, u"192.0.2.1:51820"_qs);
        QCOMPARE(read->at(0).lastHandshake, qint64(0));
        QCOMPARE(read->at(1).endpoint, QString());

        // The file's existence is the cue; it stays empty.
        QFile cue(dir.filePath(QStringLiteral("wireguard-standin.handshake")));
        QVERIFY(cue.open(QIODevice::WriteOnly));
        cue.close();
        // The handshake must fall between the two clock readings, with a second's slack on either
        // side: with 5000 before and 5010 after, 4000 to 6010 passes.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        read = engine->readPeers();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(read);
        QVERIFY2(read->at(0).lastHandshakeMs() >= before - 1000 && read->at(0).lastHandshakeMs() <= after + 1000,
                 qPrintable(QString::number(read->at(0).lastHandshakeMs() - before)));
        QCOMPARE(read->at(0).rxBytes, qint64(1000));
        QCOMPARE(read->at(0).txBytes, qint64(1000));
        read = engine->readPeers();
        QVERIFY(read);
        QCOMPARE(read->at(1).rxBytes, qint64(2000));
        // Without the cue the handshake is 0 again, so readPeers reports what the DLL says now and
        // remembers nothing from earlier reads.
        QVERIFY(cue.remove());
        read = engine->readPeers();
        QVERIFY(read);
        QCOMPARE(read->at(0).lastHandshake, qint64(0));

        // Closing removes the adapter: nothing is left to open, and the next one is made anew.
        engine->close();
        QVERIFY(!engine->isOpen());
        QCOMPARE(engine->luid(), quint64(0));
        // A closed engine gives no list at all, which differs from a list without peers.
        QVERIFY(!engine->readPeers());
        QCOMPARE(calls(dir, u"WireGuardCloseAdapter"_qs).value(0).value(u"name").toString(), kAdapter);
        // Unlike openOrCreate, open makes no adapter, so it fails once the adapter is gone, and
        // configure has nothing to work on.
        QVERIFY(!engine->open(kAdapter));
        QVERIFY(!engine->configure(packed, &whyNot));
        QVERIFY2(engine->openOrCreate(kAdapter, &whyNot), qPrintable(whyNot));
        QCOMPARE(calls(dir, u"WireGuardCreateAdapter"_qs).size(), qsizetype(2));
        // Destroyed here rather than at the end of the scope, so that the log can still be read
        // for the second close; the first came from close() above.
        engine.reset();
        // The engine's end closes its adapter.
        QCOMPARE(calls(dir, u"WireGuardCloseAdapter"_qs).size(), qsizetype(2));
    }

    // A service that starts while its adapter stands takes it over rather than making a
    // second one.
    void takesAnAdapterOver()
    {
        QTemporaryDir dir;
        QVERIFY(withStandin(dir));
        QString whyNot;
        // Kept alive to the end of the test, since its destruction would close the adapter that
        // the later engine is to take over.
        std::unique_ptr<WireGuardEngine> earlier = load(dir, &whyNot);
        QVERIFY2(earlier, qPrintable(whyNot));
        QVERIFY2(earlier->openOrCreate(kAdapter, &whyNot), qPrintable(whyNot));
        std::unique_ptr<WireGuardEngine> later = load(dir, &whyNot);
        QVERIFY2(later, qPrintable(whyNot));
        // A name that matches no adapter fails and leaves the engine free for the next call.
        QVERIFY(!later->open(u"Another"_qs));
        QVERIFY2(later->openOrCreate(kAdapter, &whyNot), qPrintable(whyNot));
        // The one creation logged is the earlier engine's, as both write to the same log.
        QCOMPARE(calls(dir, u"WireGuardCreateAdapter"_qs).size(), qsizetype(1));
        QCOMPARE(later->luid(), kStandinLuid);
        // One endpoint for two peers is accepted: the list may be shorter than the peers.
        QVERIFY(later->configure(packConfiguration(plan(), {{QHostAddress(u"2001:db8::1"_qs), 51820}}), &whyNot));
        const std::optional<QList<PeerState>> read = later->readPeers();
        QVERIFY(read);
        // An IPv6 address is bracketed to keep its colons apart from the port's.
        QCOMPARE(read->at(0).endpoint, u"[2001:db8::1]:51820"_qs);
    }

    void refusesAFolderWithoutTheEngine()
    {
        QTemporaryDir dir;
        QString whyNot;
        QVERIFY(!load(dir, &whyNot));
        // The message shows the folder with Windows separators, while QTemporaryDir gives forward
        // slashes, hence the conversion.
        QVERIFY2(whyNot.contains(u"There is no wireguard.dll in ") && whyNot.contains(QDir::toNativeSeparators(dir.path())),
                 qPrintable(whyNot));
    }

    void refusesADllThatIsNoEngine()
    {
        QTemporaryDir dir;
        // A genuine system DLL loads but exports no WireGuard functions, so the refusal has to
        // come from looking them up.
        const QString system = QDir::fromNativeSeparators(qEnvironmentVariable("SystemRoot")) + u"/system32/version.dll"_qs;
        QVERIFY2(QFile::copy(system, dir.filePath(QStringLiteral("wireguard.dll"))), qPrintable(system));
        QString whyNot;
        QVERIFY(!load(dir, &whyNot));
        QVERIFY2(whyNot.contains(u"is no WireGuard engine: it lacks WireGuardCreateAdapter."), qPrintable(whyNot));
    }

    void refusesAnUnsignedEngineWhenASignatureIsRequired()
    {
        QTemporaryDir dir;
        QVERIFY(withStandin(dir));
        QString whyNot;
        std::unique_ptr<WireGuardEngine> engine = load(dir, &whyNot, true);
        if (engine)
            QSKIP("This system's WinVerifyTrust passed the unsigned stand-in; Windows refuses it");
        QVERIFY2(whyNot.endsWith(u"wireguard.dll is not signed"), qPrintable(whyNot));
        // Refused before it was loaded: the stand-in saw no call.
        QCOMPARE(calls(dir).size(), qsizetype(0));
    }
};

QTEST_GUILESS_MAIN(TestWireGuardEngine)
#include "tst_wireguard_engine.moc"
