/*
 * Holds a server-sent event stream open with a background coroutine loop and turns one particular
 * event, or a long run of failures, into the end of the session. start() numbers a new watch and
 * launches connectLoop(), which calls openStream() once per connection; each data line goes
 * through handlePayload(), and both ways of ending meet in endSession(). Coroutines of an older
 * watch notice through isCurrent() that they are outdated and leave. Since the monitor can be
 * destroyed during a wait, a QPointer is tested before members are touched again.
 */
#include "core/services/device_session_monitor.h"

#include "core/services/api_client.h"
#include "core/services/clock.h"
#include "core/services/vpn_service.h"
#include "core/utils/delete_later.h"
#include "core/utils/latch.h"
#include "core/utils/line_splitter.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QStringDecoder>

#include <memory>

namespace tirvo {

namespace {

using namespace std::chrono_literals;

constexpr auto kUnexpectedStatusPause = 10s;
constexpr QByteArrayView kDataPrefix = "data: ";

// Completes once `reply` has something new: data, its headers, or its end.
QCoro::Task<> nextEvent(QNetworkReply *reply, bool forHeaders)
{
    // Signals emitted before the connections below are not repeated, so a state that already holds
    // must return here or the wait could last forever.
    if (reply->isFinished() || (forHeaders ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
                                           : reply->bytesAvailable() > 0)) {
        co_return;
    }
    const LaterPtr<Latch> latch(new Latch);
    QObject::connect(reply, &QNetworkReply::finished, latch.get(), &Latch::release);
    if (forHeaders)
        QObject::connect(reply, &QNetworkReply::metaDataChanged, latch.get(), &Latch::release);
    else
        QObject::connect(reply, &QNetworkReply::readyRead, latch.get(), &Latch::release);
    co_await qCoro(latch.get(), &Latch::released);
}

QString decodeUtf8(const QByteArray &line)
{
    // Stateless because each line is decoded on its own: a sequence cut off at the end of a line
    // is an error, not a beginning kept for the next call.
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = strict.decode(line);
    if (strict.hasError())
        throw FormatError(QStringLiteral("the event stream is not valid UTF-8"));
    return text;
}

} // namespace

DeviceSessionMonitor::DeviceSessionMonitor(ApiClient *api, VpnService *vpn, Clock *clock,
                                           SessionEndedHandler onSessionEnded, int maxFailures,
                                           std::chrono::milliseconds retryDelay, QObject *parent)
    : QObject(parent),
      m_api(api),
      m_vpn(vpn),
      m_clock(clock),
      m_onSessionEnded(std::move(onSessionEnded)),
      m_maxFailures(maxFailures),
      m_retryDelay(retryDelay)
{
}

void DeviceSessionMonitor::start(QString token)
{
    stop();
    m_stopped = false;
    m_token = std::move(token);
    m_failures = 0;
    m_shortStreams = 0;
    // The flag was just cleared again, so only the new number tells a loop still suspended from
    // the previous watch that it is outdated. The call returns at the loop's first real
    // suspension.
    connectLoop(++m_watch);
}

void DeviceSessionMonitor::stop()
{
    m_stopped = true;
    m_token.reset();
}

QCoro::Task<> DeviceSessionMonitor::connectLoop(quint64 watch)
{
    QPointer<DeviceSessionMonitor> self(this);
    while (isCurrent(watch)) {
        try {
            const bool shortStream = co_await openStream(watch);
            if (!self)
                co_return;
            if (!isCurrent(watch))
                co_return;
            // A normal return breaks the row of failures, whatever the stream delivered.
            m_failures = 0;
            if (!shortStream) {
                m_shortStreams = 0;
                continue;
            }
            // A stream that ends as soon as it opens is reopened after a growing pause instead
            // of at once; it is no failure, so it never ends anyone's session.
            const int exponent = std::clamp(m_shortStreams++, 0, 16);
            // With a retry delay of 2 s the pauses are 2, 4, 8, 16 and 32 s, then 60 s each time.
            // The exponent stops at 16, which keeps the shift and the product in range however
            // long the row gets.
            const std::chrono::milliseconds grown = m_retryDelay * (qint64(1) << exponent);
            co_await m_clock->wait(std::min(grown, kMaxShortStreamPause));
            if (!self)
                co_return;
            continue;
        } catch (const std::exception &) {
            // counted below
        }
        if (!self || !isCurrent(watch))
            co_return;
        // Exceptions from openStream() arrive here. With the defaults, failures one to five are
        // followed by pauses of 2, 4, 8, 16 and 32 s, and the sixth in a row ends the session.
        ++m_failures;
        if (m_failures >= m_maxFailures) {
            try {
                co_await endSession(DeviceSessionEndReason::TunnelUnreachable);
            } catch (const std::exception &) {
                // A tunnel that would not stop ends the loop all the same; nobody is told.
            }
            co_return;
        }
        const int exponent = std::clamp(m_failures - 1, 0, 5);
        co_await m_clock->wait(m_retryDelay * (1 << exponent));
        if (!self)
            co_return;
    }
}

QCoro::Task<bool> DeviceSessionMonitor::openStream(quint64 watch)
{
    if (!m_token || !isCurrent(watch))
        co_return false;
    QPointer<DeviceSessionMonitor> self(this);

    // A client of this attempt's own, closed when the attempt ends.
    const LaterPtr<QNetworkAccessManager> manager(new QNetworkAccessManager);
    m_api->httpPolicy().configure(*manager);
    QNetworkRequest request = m_api->httpPolicy().request(QUrl(m_api->baseUrl() + QStringLiteral("/api/v1/devices/events")));
    // The backend client's authenticated headers, with the stream's own two after the token.
    RawHeaders headers = m_api->authHeaders(*m_token);
    // Relies on authHeaders() putting "Authorization" first: the positions 1 and 2 give
    // Authorization, Accept, Cache-Control, then the device headers.
    headers.insert(1, {QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream")});
    headers.insert(2, {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    const LaterPtr<QNetworkReply> reply(manager->get(request));
    // Whatever happens below, the stream is cancelled before its client goes.
    const auto cancel = qScopeGuard([&reply] {
        // A reply Qt has already marked as failed winds down with its client.
        if (reply->isRunning() && reply->error() == QNetworkReply::NoError)
            reply->abort();
    });

    co_await nextEvent(reply.get(), true);
    if (!self)
        co_return false;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Finished without any status: no HTTP answer came, which connectLoop() counts as a failure.
    if (!status.isValid())
        throw NetworkError(reply->error(), reply->errorString());
    // Any status, even a 500, shows that the backend was reached, so the count restarts here and a
    // transfer that breaks off later is failure number one again.
    if (isCurrent(watch))
        m_failures = 0;
    const qint64 statusAt = m_clock->now().toEpochMicros();

    switch (status.toInt()) {
    case 200:
        break;
    case 401:
    case 403:
    case 404:
    case 405:
        // These statuses end the watch quietly: endSession() is not called, so the tunnel stays as
        // it is and the owner is not told. The check keeps an outdated attempt from stopping a
        // newer watch.
        if (isCurrent(watch))
            stop();
        co_return false;
    default:
        // The wait is the whole pause for such a status, since returning false makes the loop
        // reconnect at once.
        co_await m_clock->wait(kUnexpectedStatusPause);
        co_return false;
    }

    // Bounds what Qt holds for us between reads as well.
    reply->setReadBufferSize(kMaxLineBytes);
    LineSplitter splitter(kMaxLineBytes);
    for (;;) {
        co_await nextEvent(reply.get(), false);
        if (!self)
            co_return false;
        const bool ended = reply->isFinished();
        // A cancelled reply counts as an ordinary end, so its remaining bytes are still read;
        // other errors leave before that.
        if (ended && reply->error() != QNetworkReply::NoError && reply->error() != QNetworkReply::OperationCanceledError)
            throw NetworkError(reply->error(), reply->errorString());
        QList<QByteArray> lines = splitter.feed(reply->readAll());
        if (ended)
            lines += splitter.finish();
        for (const QByteArray &raw : lines) {
            // Tested for each line, because handling the previous one may have waited while the
            // watch was stopped or replaced.
            if (!isCurrent(watch))
                co_return false;
            const QString line = decodeUtf8(raw);
            if (!line.startsWith(QLatin1StringView(kDataPrefix.data(), kDataPrefix.size())))
                continue;
            const bool sessionEnded = co_await handlePayload(line.mid(kDataPrefix.size()).trimmed());
            if (!self || sessionEnded)
                co_return false;
        }
        if (ended) {
            const qint64 lived = m_clock->now().toEpochMicros() - statusAt;
            // Measured from the arrival of the status, not from the request: 400 ms gives 400000 <
            // 1000000 and true, exactly one second gives false.
            co_return lived < std::chrono::microseconds(kShortStream).count();
        }
    }
}

QCoro::Task<bool> DeviceSessionMonitor::handlePayload(QString payload)
{
    // Parsing without exceptions turns malformed text into a value that is no object, so a bad
    // payload is skipped instead of counting as a failure.
    const auto json = nlohmann::json::parse(payload.toStdString(), nullptr, false);
    const auto event = json.is_object() ? json.find("event") : json.end();
    if (!json.is_object() || event == json.end() || !event->is_string() || *event != "device_revoked")
        co_return false;
    try {
        co_await endSession(DeviceSessionEndReason::Revoked);
    } catch (const std::exception &) {
        // endSession() had already stopped the watch, so openStream() handles no further line.
        co_return false;
    }
    co_return true;
}

QCoro::Task<> DeviceSessionMonitor::endSession(DeviceSessionEndReason reason)
{
    QPointer<DeviceSessionMonitor> self(this);
    // Stopped before the signal and the disconnect, so that no loop reconnects while the tunnel
    // goes down and listeners already find isWatching() false.
    stop();
    emit ending(reason);
    if (!self)
        co_return;
    // The client's own stop, not the user's: a kill switch the user keeps on holds traffic
    // back until the user connects again or disconnects.
    if (m_vpn->currentStage() == TunnelStage::Connected)
        co_await m_vpn->disconnect(true);
    // Reached only when the disconnect, if one was needed, did not throw; a failed one leaves the
    // handler uncalled.
    if (self && m_onSessionEnded)
        m_onSessionEnded(reason);
}

} // namespace tirvo
