#include "platform/helper_tunnel_controller.h"

#include "core/services/clock.h"
#include "platform/helper_message.h"
#include "platform/local_peer.h"
#include "protocol/helper_protocol.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroLocalSocket>
#include <QPointer>


namespace tirvo {

namespace {

using namespace std::chrono_literals;

// The user-facing texts of this controller.
const char16_t kHelperMissing[] = u"VPN үйлчилгээ ажиллахгүй байна.";
const char16_t kHelperRefused[] = u"VPN үйлчилгээнд холбогдох эрхгүй байна.";
const char16_t kHelperLost[] = u"VPN үйлчилгээтэй холболт тасарлаа.";
const char16_t kTunnelMayBeUp[] = u"VPN асаалттай хэвээр байж магадгүй.";
const char16_t kHelperSilent[] = u"VPN үйлчилгээ хариу өгсөнгүй. Дахин оролдоно уу.";
const char16_t kHelperUntrusted[] = u"VPN үйлчилгээнд итгэх боломжгүй байна.";

// A helper that takes the request but never answers must not leave the window waiting.
constexpr auto kRequestLimit = 10s;

// Limit for what may wait in the socket without a line end: 1048576 bytes are still accepted, one
// more drops the connection.
constexpr qsizetype kMaxLineBytes = 1024 * 1024;

nlohmann::json initializeRequest(const QString &interfaceName, const QString &displayName)
{
    nlohmann::json message;
    message[protocol::kOp] = protocol::kOpInitialize;
    message[protocol::kInterface] = interfaceName.toStdString();
    message[protocol::kName] = displayName.toStdString();
    return message;
}

} // namespace

HelperTunnelController::HelperTunnelController(QString socketPath, Clock *clock, QObject *parent)
    : TunnelController(parent), m_socketPath(std::move(socketPath)), m_clock(clock)
{
    connect(&m_socket, &QLocalSocket::readyRead, this, &HelperTunnelController::onReadyRead);
    connect(&m_socket, &QLocalSocket::disconnected, this, &HelperTunnelController::onDisconnected);
}

HelperTunnelController::~HelperTunnelController()
{
    // Set first, because abort() can run onDisconnected() from here; with the flag set that
    // neither emits signals nor starts the reconnect loop.
    m_closing = true;
    failPending(QString::fromUtf16(kHelperLost));
    m_socket.abort();
}

QCoro::Task<> HelperTunnelController::ensureConnected()
{
    if (m_socket.state() == QLocalSocket::ConnectedState)
        co_return;
    m_refused.reset();
    m_trusted = false;
    QPointer<HelperTunnelController> self(this);
    const bool connected = co_await qCoro(m_socket).connectToServer(m_socketPath, QIODevice::ReadWrite, 3s);
    if (!self)
        throw TunnelError(QString::fromUtf16(kHelperLost));
    if (!connected || m_socket.state() != QLocalSocket::ConnectedState) {
        m_socket.abort();
        throw TunnelError(QString::fromUtf16(kHelperMissing));
    }
    if (!localPeerIs(m_socket, m_helperAccount)) {
        // Neither read nor written: what it sent stays unread, nothing of ours reaches it.
        m_socket.abort();
        throw TunnelError(QString::fromUtf16(kHelperUntrusted));
    }
    m_trusted = true;
    // A greeting that came before the check waits in the buffer: read it now.
    if (m_socket.canReadLine())
        onReadyRead();
}

QCoro::Task<HelperMessage> HelperTunnelController::request(Json message)
{
    co_await ensureConnected();
    // Ids only count up, so a reply that arrives after its time limit cannot be mistaken for the
    // answer to a newer request.
    const qint64 id = m_nextId++;
    message[protocol::kId] = id;
    auto promise = std::make_shared<QPromise<HelperMessage>>();
    QFuture<HelperMessage> answer = promise->future();
    promise->start();
    // Registered before the write, so that the reply finds its promise however soon it comes.
    m_pending.insert(id, promise);
    // Without indentation dump() stays on one line, and line breaks inside texts are escaped, so
    // the added '\n' is the only one and ends the message.
    m_socket.write(QByteArray::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace)) + '\n');
    QPointer<HelperTunnelController> self(this);
    const auto limit = m_clock->after(kRequestLimit, [self, id] {
        if (!self)
            return;
        // take() looks up and removes in one step; it gives null when the reply or a lost
        // connection has already settled this request.
        if (auto late = self->m_pending.take(id)) {
            late->setException(std::make_exception_ptr(TunnelError(QString::fromUtf16(kHelperSilent))));
            late->finish();
        }
    });
    // The time limit and failPending() store a TunnelError in the promise, which is thrown here.
    // The destructor can end this wait too, so the code below uses locals only.
    HelperMessage reply = co_await answer;
    if (!reply.ok)
        throw TunnelError(reply.error);
    co_return reply;
}

void HelperTunnelController::failPending(const QString &message)
{
    // The table is emptied before the first promise finishes, so code that runs as a result cannot
    // change the hash being walked or meet a settled entry.
    const auto pending = std::exchange(m_pending, {});
    for (const auto &promise : pending) {
        promise->setException(std::make_exception_ptr(TunnelError(message)));
        promise->finish();
    }
}

void HelperTunnelController::onReadyRead()
{
    if (!m_trusted)
        return;
    while (m_socket.canReadLine()) {
        const QByteArray bytes = m_socket.readLine(kMaxLineBytes + 1);
        HelperMessage message = HelperMessage::read(bytes);
        switch (message.kind) {
        case HelperMessage::Kind::Reply:
            if (auto promise = m_pending.take(message.id)) {
                promise->addResult(std::move(message));
                promise->finish();
            }
            break;
        case HelperMessage::Kind::Stage:
            // A helper that reports is reached again; the block next: whoever follows the
            // stage finds both already told.
            setLost(false);
            setBlocking(message.blocking);
            m_lastStage = message.stage;
            emit stageChanged(*message.stage);
            break;
        case HelperMessage::Kind::Traffic:
            emit trafficSnapshot(message.traffic);
            break;
        case HelperMessage::Kind::Refused:
            m_refused = QString::fromUtf16(kHelperRefused);
            break;
        case HelperMessage::Kind::Ignored:
            break;
        }
    }
    if (m_socket.bytesAvailable() > kMaxLineBytes)
        m_socket.abort();
}

void HelperTunnelController::onDisconnected()
{
    m_trusted = false;
    const bool tunnelWasKnown = m_lastStage && *m_lastStage != TunnelStage::Disconnected;
    m_lastStage.reset();
    failPending(m_refused.value_or(QString::fromUtf16(kHelperLost)));
    if (m_closing || m_interface.isEmpty())
        return;
    // Without the helper nothing about the tunnel can be known or changed, and a tunnel that
    // was up most likely still is (the kernel keeps it; a supervised helper takes it over):
    // no stage is made up meanwhile. The helper's report when it is back tells the truth.
    const QString message = tunnelWasKnown
            ? QString::fromUtf16(kHelperLost) + u' ' + QString::fromUtf16(kTunnelMayBeUp)
            : QString::fromUtf16(kHelperLost);
    setLost(true, message);
    // Once initialised, keep trying so that a restarted helper is found again; a helper that
    // refused this user will not change its mind.
    if (!m_refused && !m_reconnecting)
        reconnectLoop();
}

QCoro::Task<> HelperTunnelController::reconnectLoop()
{
    QPointer<HelperTunnelController> self(this);
    m_reconnecting = true;
    while (self && !m_closing && m_socket.state() != QLocalSocket::ConnectedState) {
        co_await m_clock->wait(1s);
        if (!self || m_closing)
            co_return;
        try {
            co_await greetAgain();
        } catch (const Error &) {
            // not back yet
        }
        if (!self)
            co_return;
    }
    m_reconnecting = false;
}

QCoro::Task<> HelperTunnelController::initialize(QString interfaceName, QString displayName)
{
    const HelperMessage reply = co_await request(initializeRequest(interfaceName, displayName));
    // Stored only after the helper agreed: a non-empty m_interface is what tells onDisconnected()
    // to reconnect.
    m_interface = interfaceName;
    m_displayName = displayName;
    // The helper's answer names the present stage too; pass it on unless the greeting that
    // came before it already did.
    const auto stage = reply.stage;
    if (stage && stage != m_lastStage) {
        m_lastStage = stage;
        emit stageChanged(*stage);
    }
}

// Gives false when the helper answers ok without accepting; a failed request throws instead.
QCoro::Task<bool> HelperTunnelController::start(QString serverAddress, QString config,
                                                QString providerBundleIdentifier)
{
    Json message;
    message[protocol::kOp] = protocol::kOpStart;
    message[protocol::kServer] = serverAddress.toStdString();
    message[protocol::kConfig] = config.toStdString();
    message[protocol::kProvider] = providerBundleIdentifier.toStdString();
    message[protocol::kKillSwitch] = killSwitch();
    const HelperMessage reply = co_await request(std::move(message));
    co_return reply.accepted;
}

QCoro::Task<> HelperTunnelController::stop(bool keepBlocking)
{
    Json message;
    message[protocol::kOp] = protocol::kOpStop;
    if (keepBlocking)
        message[protocol::kKeepBlocking] = true;
    co_await request(std::move(message));
}

QCoro::Task<> HelperTunnelController::reach()
{
    if (m_socket.state() == QLocalSocket::ConnectedState || m_interface.isEmpty())
        co_return;
    co_await greetAgain();
}

QCoro::Task<> HelperTunnelController::greetAgain()
{
    // The helper greets with the present stage, which ends the loss.
    QPointer<HelperTunnelController> self(this);
    co_await request(initializeRequest(m_interface, m_displayName));
    if (self)
        setLost(false);
}

} // namespace tirvo
