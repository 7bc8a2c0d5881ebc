/*
 * Accepts a WireGuard configuration only if it has both section headers, a peer Endpoint and an
 * interface PrivateKey. The checks run in that order and the first to fail throws. Both keys are
 * looked up by readKey, and the text is returned trimmed but otherwise unchanged.
 */
#include "core/services/config_parser.h"

#include "core/utils/text_lines.h"

namespace tirvo {

VpnConfig ConfigParser::parse(const QString &text, const QString &name)
{
    const QString trimmed = text.trimmed();

    // Deliberately case-sensitive and anywhere in the text, even in a comment.
    if (!trimmed.contains(u"[Interface]") || !trimmed.contains(u"[Peer]"))
        throw ConfigParseException(QStringLiteral("Invalid config: must include [Interface] and [Peer] sections."));

    const auto endpoint = readKey(trimmed, u"Endpoint", Section::Peer);
    if (!endpoint || endpoint->isEmpty())
        throw ConfigParseException(QStringLiteral("Missing [Peer] Endpoint (host:port)."));

    // Only its presence is checked; the key travels on inside the text.
    const auto privateKey = readKey(trimmed, u"PrivateKey", Section::Interface);
    if (!privateKey || privateKey->isEmpty())
        throw ConfigParseException(QStringLiteral("Missing [Interface] PrivateKey."));

    return VpnConfig{trimmed, *endpoint, name};
}

std::optional<QString> ConfigParser::readKey(QStringView text, QStringView key, Section section)
{
    const QStringView header = section == Section::Interface ? QStringView(u"[interface]")
                                                             : QStringView(u"[peer]");
    bool inSection = false;
    for (const QStringView rawLine : splitLines(text)) {
        const QStringView line = rawLine.trimmed();
        if (line.startsWith(u'[')) {
            // Each line starting with "[" decides afresh, so with several [Peer] blocks the search
            // goes on through them until one has the key.
            inSection = line.toString().toLower() == header;
            continue;
        }
        if (!inSection || !line.startsWith(key))
            continue;
        const QStringView afterKey = line.mid(key.size());
        // Rejects longer names that merely begin with `key`: "EndpointX = a" leaves "X = a". An
        // empty value still counts as found and ends the search.
        if (afterKey.startsWith(u'=') || afterKey.startsWith(u" =")) {
            // Everything after the first "=", so the "=" padding of a Base64 key stays.
            return line.mid(line.indexOf(u'=') + 1).trimmed().toString();
        }
    }
    return std::nullopt;
}

} // namespace tirvo
