// RouteSplit on addresses and a configuration: the input's lines up to the first blank line
// are the addresses (at most 128), the rest is the configuration. Only ArgumentError and
// FormatError may escape; the blocks are aligned, do not overlap, leave out at least one
// address and at most one per distinct text, every dotted-quad one among them.
#include "core/utils/errors.h"
#include "core/utils/route_split.h"
#include "fuzz_support.h"

#include <QHostAddress>
#include <QSet>

#include <algorithm>
#include <optional>
#include <vector>

using namespace tirvo;

namespace {

constexpr qsizetype kMaxAddresses = 128;

struct Block
{
    quint64 first;
    quint64 size;
};

Block blockOf(const QString &text)
{
    const qsizetype slash = text.indexOf(u'/');
    QHostAddress network;
    FUZZ_CHECK(slash > 0 && network.setAddress(text.left(slash))
               && network.protocol() == QAbstractSocket::IPv4Protocol);
    bool ok = false;
    const int prefix = text.mid(slash + 1).toInt(&ok);
    FUZZ_CHECK(ok && prefix >= 0 && prefix <= 32);
    const Block block{network.toIPv4Address(), quint64(1) << (32 - prefix)};
    FUZZ_CHECK(block.first % block.size == 0);
    return block;
}

// An address as a resolver writes it, read by Qt rather than by the code under test.
std::optional<quint32> dottedQuad(const QString &text)
{
    QHostAddress address;
    if (address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() == text)
        return address.toIPv4Address();
    return std::nullopt;
}

void checkBlocks(const QStringList &texts, const QStringList &addresses)
{
    std::vector<Block> blocks;
    for (const QString &text : texts)
        blocks.push_back(blockOf(text));
    std::sort(blocks.begin(), blocks.end(), [](const Block &a, const Block &b) { return a.first < b.first; });
    quint64 covered = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        FUZZ_CHECK(i == 0 || blocks[i - 1].first + blocks[i - 1].size <= blocks[i].first);
        covered += blocks[i].size;
    }
    QSet<QString> distinctTexts;
    for (const QString &address : addresses) {
        if (!address.trimmed().isEmpty())
            distinctTexts.insert(address.trimmed());
    }
    const quint64 left = (quint64(1) << 32) - covered;
    FUZZ_CHECK(left <= quint64(distinctTexts.size()));
    FUZZ_CHECK(distinctTexts.isEmpty() || left >= 1);
    for (const QString &address : distinctTexts) {
        const auto a = dottedQuad(address);
        if (!a)
            continue;
        const auto after = std::upper_bound(blocks.begin(), blocks.end(), *a,
                                            [](quint64 value, const Block &b) { return value < b.first; });
        FUZZ_CHECK(after == blocks.begin() || std::prev(after)->first + std::prev(after)->size <= *a);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz::utf8(data, size);
    const qsizetype blank = text.indexOf(QStringLiteral("\n\n"));
    const QString config = blank < 0 ? QString() : text.mid(blank + 2);
    const QStringList addresses = text.left(blank < 0 ? text.size() : blank).split(u'\n').mid(0, kMaxAddresses);

    QStringList blocks;
    try {
        blocks = RouteSplit::allowedIPsExcludingAll(addresses);
    } catch (const ArgumentError &) {
        return 0;
    } catch (const FormatError &) {
        return 0;
    }
    checkBlocks(blocks, addresses);

    const QString patched = RouteSplit::patchConfigExcludingIPs(config, addresses);
    const QString line = QStringLiteral("AllowedIPs = ") + blocks.join(QStringLiteral(", "));
    FUZZ_CHECK(patched == config || patched.split(u'\n').contains(line));
    return 0;
}
