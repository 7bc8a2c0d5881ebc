// The tunnel service's whole life under Windows' own service control manager: installed with
// `sc create`, started, asked over its pipe by the client's own tunnel controller, the
// stand-in engine (tests/fixtures/wireguard-standin) behind it, stopped and removed. What the
// system under the test lacks (Wine: most of IP Helper's changes, the filtering engine) is
// said as a skip with the reason, after everything before it was checked.
#include "core/services/system_clock.h"
#include "core/utils/errors.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "platform/helper_tunnel_controller.h"
#include "platform/local_peer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <windows.h>

using namespace tirvo;

namespace {

const QString kKey = u"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="_qs;
const QString kPeer = u"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="_qs;

QString moduleFile(const wchar_t *name)
{
    wchar_t path[MAX_PATH];
    HMODULE module = ::GetModuleHandleW(name);
    const DWORD length = module ? ::GetModuleFileNameW(module, path, MAX_PATH) : 0;
    return length ? QString::fromWCharArray(path, int(length)) : QString();
}

// sc.exe with its own argument syntax ("binPath= VALUE"), as an administrator types it.
QString sc(const QString &arguments, int *status = nullptr)
{
    QProcess process;
    process.setProgram(u"sc.exe"_qs);
    process.setNativeArguments(arguments);
    process.start();
    process.waitForFinished(30000);
    if (status)
        *status = process.exitCode();
    return u"sc "_qs + arguments + u" (status "_qs + QString::number(process.exitCode()) + u"): "_qs
            + QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
}

// Why the control manager would not start the service: its error, as a text.
QString whyNotStarted(const QString &name)
{
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? ::OpenServiceW(manager, reinterpret_cast<LPCWSTR>(name.utf16()), SERVICE_START) : nullptr;
    const bool started = service && ::StartServiceW(service, 0, nullptr);
    const DWORD code = ::GetLastError();
    if (service)
        ::CloseServiceHandle(service);
    if (manager)
        ::CloseServiceHandle(manager);
    return started ? u"started"_qs : u"StartService: "_qs + QString::number(code);
}

// The service's state as the control manager tells it: "RUNNING", "STOPPED", … or empty when
// it is not installed.
QString serviceState(const QString &name)
{
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return {};
    SC_HANDLE service = ::OpenServiceW(manager, reinterpret_cast<LPCWSTR>(name.utf16()), SERVICE_QUERY_STATUS);
    QString state;
    SERVICE_STATUS status{};
    if (service && ::QueryServiceStatus(service, &status)) {
        switch (status.dwCurrentState) {
        case SERVICE_RUNNING: state = u"RUNNING"_qs; break;
        case SERVICE_STOPPED: state = u"STOPPED"_qs; break;
        case SERVICE_START_PENDING: state = u"START_PENDING"_qs; break;
        case SERVICE_STOP_PENDING: state = u"STOP_PENDING"_qs; break;
        default: state = u"OTHER"_qs; break;
        }
    }
    if (service)
        ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return state;
}

QList<QJsonObject> engineCalls(const QString &folder)
{
    QList<QJsonObject> calls;
    QFile log(QDir(folder).filePath(u"wireguard-standin.log"_qs));
    if (!log.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray &line : log.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            calls.append(QJsonDocument::fromJson(line).object());
    return calls;
}

bool called(const QList<QJsonObject> &calls, const QString &function)
{
    for (const QJsonObject &call : calls)
        if (call.value(u"call"_qs).toString() == function)
            return true;
    return false;
}

} // namespace

class TestServiceLife : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_program; // the service's folder
    QString m_data;
    QString m_service = u"TirvoTunnelTest"_qs + QUuid::createUuid().toString(QUuid::Id128).left(8);
    QString m_pipe = u"tirvo-test-"_qs + QUuid::createUuid().toString(QUuid::Id128);
    SystemClock m_clock;
    std::unique_ptr<HelperTunnelController> m_controller;

    // The rest of the service log's line that holds `marker`; empty for none.
    QString logLine(const QString &marker) const
    {
        QFile log(m_data + u"/service.log"_qs);
        if (!log.open(QIODevice::ReadOnly))
            return {};
        for (const QString &line : QString::fromUtf8(log.readAll()).split(u'\n'))
            if (const qsizetype at = line.indexOf(marker); at >= 0)
                return line.mid(at + marker.size());
        return {};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_program = m_dir.filePath(u"program"_qs);
        m_data = m_dir.filePath(u"data"_qs);
        QVERIFY(QDir().mkpath(m_program));
        // The service, the stand-in engine beside it, and the runtime both load.
        QVERIFY(QFile::copy(
            QStringLiteral(TIRVO_SERVICE_EXE), m_program + u"/tirvo-tunnel-service.exe"_qs));
        QVERIFY(QFile::copy(QStringLiteral(TIRVO_STANDIN_DLL), m_program + u"/wireguard.dll"_qs));
        for (const wchar_t *dll : { L"Qt6Core.dll", L"Qt6Network.dll", L"libstdc++-6.dll",
                 L"libgcc_s_seh-1.dll", L"libwinpthread-1.dll" }) {
            const QString file = moduleFile(dll);
            QVERIFY2(!file.isEmpty(), qPrintable(QString::fromWCharArray(dll)));
            QVERIFY(QFile::copy(file, m_program + u'/' + QFileInfo(file).fileName()));
        }
    }

    void installedAndStarted()
    {
        const QString binary
            = QDir::toNativeSeparators(m_program + u"/tirvo-tunnel-service.exe"_qs);
        const QString data = QDir::toNativeSeparators(m_data);
        // This account (the one the tests run as) may use the tunnel.
        const QString me = PeerAccount::current().sid();
        QVERIFY(!me.isEmpty());
        const QString create = u"create %1 binPath= \"\\\"%2\\\" --pipe %3 --data-dir \\\"%4\\\" --allow-sid %5 "
                               "--stale-after 5\" start= demand"_qs.arg(m_service, binary, m_pipe, data, me);
        // What did not take is asked again, for up to 20 s, as an administrator would: a Wine
        // prefix made just now keeps its control manager's database locked for a while
        // (scripts/windows waits for it to settle first).
        QString said;
        QElapsedTimer waited;
        waited.start();
        for (QString state = serviceState(m_service); state != u"RUNNING"_qs && waited.elapsed() < 20000;
             state = serviceState(m_service)) {
            if (state.isEmpty())
                said = sc(create);
            else if (state == u"STOPPED"_qs)
                said = sc(u"start "_qs + m_service);
            QTest::qWait(500);
        }
        QVERIFY2(serviceState(m_service) == u"RUNNING"_qs, qPrintable(said + u"; "_qs + whyNotStarted(m_service)));

        // Its folder is made, its log there, and it listens.
        QVERIFY(QFileInfo(m_data + u"/records"_qs).isDir());
        QLocalSocket probe;
        probe.connectToServer(m_pipe);
        QTRY_VERIFY_WITH_TIMEOUT(probe.state() == QLocalSocket::ConnectedState, 10000);
        probe.abort();
    }

    void theClientIsServed()
    {
        m_controller = std::make_unique<HelperTunnelController>(m_pipe, &m_clock);
        // Wine runs services as the user who started Wine; Windows runs this one as SYSTEM,
        // which is what the client's controller takes by default.
        m_controller->setHelperAccount(PeerAccount::current());
        QSignalSpy stages(m_controller.get(), &TunnelController::stageChanged);
        try {
            test::await(m_controller->initialize(u"wg0"_qs, u"TIRVO VPN"_qs));
        } catch (const TunnelError &e) {
            QFAIL(qPrintable(e.message()));
        }
        QTRY_VERIFY(!stages.isEmpty());
        QCOMPARE(stages.last().at(0).value<TunnelStage>(), TunnelStage::Disconnected);
    }

    void aTunnelComesUp()
    {
        QVERIFY(m_controller);
        QSignalSpy stages(m_controller.get(), &TunnelController::stageChanged);
        QSignalSpy traffic(m_controller.get(), &TunnelController::trafficSnapshot);
        const QString config = u"[Interface]\nPrivateKey = "_qs + kKey
            + u"\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = "_qs + kPeer
            + u"\nEndpoint = 127.0.0.1:51820\nAllowedIPs = 10.99.0.0/16\n"_qs;
        QString failure;
        bool accepted = false;
        try {
            accepted = test::await(
                m_controller->start(u"127.0.0.1:51820"_qs, config, u"mn.tirvo.vpn.tunnel"_qs));
        } catch (const TunnelError &e) {
            failure = e.message();
        }
        // The engine was asked for the adapter and given the peer, whatever came after.
        const QList<QJsonObject> calls = engineCalls(m_program);
        QVERIFY(called(calls, u"WireGuardCreateAdapter"_qs));
        bool configured = false;
        for (const QJsonObject &call : calls) {
            if (call.value(u"call"_qs).toString() != u"WireGuardSetConfiguration"_qs)
                continue;
            const QByteArray json = QJsonDocument(call).toJson(QJsonDocument::Compact);
            configured = json.contains(kPeer.toLatin1()) && json.contains("127.0.0.1:51820")
                && json.contains("10.99.0.0/16");
        }
        QVERIFY(configured);
        if (!accepted) {
            // A start that failed left nothing: the adapter closed again, no record.
            QVERIFY(called(engineCalls(m_program), u"WireGuardCloseAdapter"_qs));
            QTRY_VERIFY(QDir(m_data + u"/records"_qs).entryList(QDir::Files).isEmpty());
            // Only a call the system does not have may stop it here; anything else is a fault.
            const QString why = logLine(u"could not be brought up: "_qs);
            QVERIFY2(why.contains(u"this Windows has no "_qs) || why.contains(u"(1764)"_qs),
                qPrintable(why + failure));
            QSKIP(qPrintable(u"this system cannot set the tunnel's network up: "_qs + why));
        }
        // A handshake on cue: connected, and traffic counted.
        QFile handshake(m_program + u"/wireguard-standin.handshake"_qs);
        QVERIFY(handshake.open(QIODevice::WriteOnly));
        handshake.close();
        QTRY_COMPARE_WITH_TIMEOUT(
            stages.last().at(0).value<TunnelStage>(), TunnelStage::Connected, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!traffic.isEmpty(), 5000);
        test::await(m_controller->stop(false));
        QTRY_COMPARE_WITH_TIMEOUT(
            stages.last().at(0).value<TunnelStage>(), TunnelStage::Disconnected, 10000);
        QVERIFY(QDir(m_data + u"/records"_qs).entryList(QDir::Files).isEmpty());
    }

    void stoppedAndRemoved()
    {
        m_controller.reset();
        int status = -1;
        const QString stopped = sc(u"stop "_qs + m_service, &status);
        QVERIFY2(status == 0, qPrintable(stopped));
        QTRY_COMPARE_WITH_TIMEOUT(serviceState(m_service), u"STOPPED"_qs, 20000);
        const QString deleted = sc(u"delete "_qs + m_service, &status);
        QVERIFY2(status == 0, qPrintable(deleted));
        QTRY_COMPARE_WITH_TIMEOUT(serviceState(m_service), QString(), 10000);
        // Nobody serves the pipe any more, and the service said why it stopped in its log.
        QLocalSocket probe;
        probe.connectToServer(m_pipe);
        QVERIFY(!probe.waitForConnected(1000));
        QFile log(m_data + u"/service.log"_qs);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("listening on"));
    }

    void cleanupTestCase()
    {
        // A run that failed half-way leaves no service behind.
        if (!serviceState(m_service).isEmpty()) {
            sc(u"stop "_qs + m_service);
            sc(u"delete "_qs + m_service);
        }
    }
};

QTEST_GUILESS_MAIN(TestServiceLife)
#include "tst_service_life.moc"
