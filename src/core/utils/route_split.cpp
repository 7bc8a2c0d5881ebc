#include "core/utils/route_split.h"

#include "core/utils/errors.h"
#include "core/utils/text_lines.h"

#include <QCoro/QCoroFuture>
#include <QHostAddress>
#include <QHostInfo>
#include <QPromise>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>

namespace tirvo {

namespace {

struct Block
{
    quint32 network;   // first address; the bits below the prefix are zero
    int prefixLength;  // 0 to 32
};

quint32 maskOf(int prefixLength)
{
    return prefixLength == 0 ? 0u : ~quint32(0) << (32 - prefixLength);
}

// Replaces the block that holds `a`, in its place, by the halves that do not hold it
// (widest first); other blocks keep their places.
void appendExcluding(QList<Block> &out, Block block, quint32 a)
{
    const quint32 mask = maskOf(block.prefixLength);
    if ((a & mask) != (block.network & mask)) {
        out.append(block);
        return;
    }
    if (block.prefixLength == 32)
        return;
    const int p = block.prefixLength + 1;
    const Block lower{block.network, p};
    const Block upper{block.network + (quint32(1) << (32 - p)), p};
    const bool inLower = (a & maskOf(p)) == lower.network;
    out.append(inLower ? upper : lower);
    appendExcluding(out, inLower ? lower : upper, a);
}

QList<Block> excludeFromBlocks(const QList<Block> &blocks, quint32 a)
{
    QList<Block> out;
    out.reserve(blocks.size() + 31);
    for (const Block &b : blocks)
        appendExcluding(out, b, a);
    return out;
}

QString formatIPv4(quint32 n)
{
    return QStringLiteral("%1.%2.%3.%4").arg(n >> 24).arg((n >> 16) & 255).arg((n >> 8) & 255).arg(n & 255);
}

// A signed decimal integer, as the platform's integer reader takes it; values far out of
// any octet's range are clamped, since the caller refuses them anyway.
qint64 readInteger(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        ++i;
    }
    if (i == text.size())
        throw FormatError(QStringLiteral("Invalid radix-10 number: ") + elideForMessage(text));
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            throw FormatError(QStringLiteral("Invalid radix-10 number: ") + elideForMessage(text));
        value = std::min<qint64>(value * 10 + (c.unicode() - u'0'), 1'000'000);
    }
    return negative ? -value : value;
}

quint32 parseIPv4(QStringView text)
{
    const auto invalid = [&] {
        return ArgumentError(QStringLiteral("invalid IPv4: ") + elideForMessage(text, 100));
    };
    const QList<QStringView> parts = text.split(u'.');
    if (parts.size() != 4)
        throw invalid();
    quint32 result = 0;
    for (const QStringView part : parts) {
        const qint64 value = readInteger(part);
        if (value < 0 || value > 255)
            throw invalid();
        result = (result << 8) + quint32(value);
    }
    return result;
}

// A host written as a canonical dotted quad is its own only address.
std::optional<QString> canonicalIPv4(QStringView host)
{
    const QList<QStringView> parts = host.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    for (const QStringView part : parts) {
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == u'0'))
            return std::nullopt;
        for (const QChar c : part) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
        }
        if (part.toInt() > 255)
            return std::nullopt;
    }
    return host.toString();
}

} // namespace

QCoro::Task<QList<QStringList>> RouteSplit::resolveEach(QStringList hosts, Resolver resolve)
{
    // Tasks start eagerly, so every lookup is under way before the first is awaited.
    std::vector<QCoro::Task<QStringList>> lookups;
    lookups.reserve(std::size_t(hosts.size()));
    for (const QString &host : hosts)
        lookups.push_back(resolve(host));
    QList<QStringList> found;
    for (auto &lookup : lookups)
        found.append(co_await lookup);
    co_return found;
}

QCoro::Task<QString> RouteSplit::patchConfigExcludingHosts(QString config, QStringList hosts)
{
    const QList<QStringList> resolved = co_await resolveEach(hosts, &resolveIPv4);
    QStringList addresses;
    for (const QStringList &found : resolved)
        addresses += found;

    if (addresses.isEmpty())
        co_return config;
    co_return patchConfigExcludingIPs(config, addresses);
}

QCoro::Task<QStringList> RouteSplit::resolveIPv4(QString host)
{
    if (auto literal = canonicalIPv4(host))
        co_return QStringList{*literal};
    // An IPv6 literal has no IPv4 address; asking the resolver would only cost a reverse lookup.
    if (QHostAddress address; address.setAddress(host) && address.protocol() == QAbstractSocket::IPv6Protocol)
        co_return QStringList{};

    QHostInfo info;
    try {
        auto promise = std::make_shared<QPromise<QHostInfo>>();
        QFuture<QHostInfo> result = promise->future();
        promise->start();
        // The context object ends the lookup's callback if this frame is destroyed first.
        QObject context;
        QHostInfo::lookupHost(host, &context, [promise](const QHostInfo &found) {
            promise->addResult(found);
            promise->finish();
        });
        info = co_await result;
    } catch (...) {
        co_return QStringList{};
    }

    QStringList addresses;
    if (info.error() != QHostInfo::NoError)
        co_return addresses;
    for (const QHostAddress &address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses.append(formatIPv4(address.toIPv4Address()));
    }
    co_return addresses;
}

QString RouteSplit::patchConfigExcludingIPs(const QString &config, const QStringList &addresses)
{
    // Built first, so a bad address fails even when nothing would be replaced.
    const QString replacement =
            QStringLiteral("AllowedIPs = ") + allowedIPsExcludingAll(addresses).join(QStringLiteral(", "));

    QStringList out;
    bool inPeer = false;
    bool replaced = false;
    for (const QStringView line : splitLines(config)) {
        const QStringView t = line.trimmed();
        if (!replaced && t.startsWith(u'[')) {
            inPeer = t.toString().toLower() == u"[peer]";
        } else if (inPeer && !replaced && t.toString().toLower().startsWith(u"allowedips")) {
            out.append(replacement);
            replaced = true;
            continue;
        }
        out.append(line.toString());
    }
    return replaced ? out.join(u'\n') : config;
}

QStringList RouteSplit::allowedIPsExcludingAll(const QStringList &addresses)
{
    QStringList unique;
    QSet<QString> seen;
    for (const QString &address : addresses) {
        const QString t = address.trimmed();
        if (!t.isEmpty() && !seen.contains(t)) {
            seen.insert(t);
            unique.append(t);
        }
    }
    if (unique.isEmpty())
        return {QStringLiteral("0.0.0.0/0")};

    QList<Block> blocks{Block{0, 0}};
    for (const QString &text : unique)
        blocks = excludeFromBlocks(blocks, parseIPv4(text));

    QStringList texts;
    texts.reserve(blocks.size());
    for (const Block &b : blocks)
        texts.append(formatIPv4(b.network) + u'/' + QString::number(b.prefixLength));
    return texts;
}

} // namespace tirvo
