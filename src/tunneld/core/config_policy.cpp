#include "tunneld/core/config_policy.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <optional>

namespace tirvo::tunneld {

namespace {

enum class Section { None, Interface, Peer };

QStringList listOf(const QString &value)
{
    QStringList out;
    for (const QString &part : value.split(u',')) {
        const QString item = part.trimmed();
        if (!item.isEmpty())
            out.append(item);
    }
    return out;
}

QString joined(const QStringList &values)
{
    return values.join(QStringLiteral(", "));
}

// One key: the form of its value (the whole value must match), where it goes in the plan (for
// a peer's key, into the section's peer), and how it is written back: the canonical text, or
// the engine's (`engine`); nothing where it writes no line there.
struct Key
{
    const char *name;
    Section section;
    const char *valuePattern;
    void (*read)(TunnelPlan &plan, TunnelPlan::Peer *peer, const QString &value);
    std::optional<QString> (*write)(const TunnelPlan &plan, const TunnelPlan::Peer *peer, bool engine);
};

constexpr const char *kBase64Key = R"([A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=)";
constexpr const char *kAddressList = R"([0-9A-Fa-f.:/]+(\s*,\s*[0-9A-Fa-f.:/]+)*)";

std::optional<QString> given(const QString &value)
{
    return value.isEmpty() ? std::nullopt : std::optional(value);
}

// A list as one line, where it is written at all.
std::optional<QString> givenList(const QStringList &values, bool written)
{
    return values.isEmpty() || !written ? std::nullopt : std::optional(joined(values));
}

// Exactly what the helper sets up itself, in the order written back. FwMark and Table are left
// out on purpose: both hand the machine's own policy routing to the tunnel's set-up and
// tear-down.
const std::array<Key, 10> kKeys{{
        {"PrivateKey", Section::Interface, kBase64Key,
         [](TunnelPlan &plan, TunnelPlan::Peer *, const QString &value) { plan.privateKey = value; },
         [](const TunnelPlan &plan, const TunnelPlan::Peer *, bool) { return given(plan.privateKey); }},
        {"Address", Section::Interface, kAddressList,
         [](TunnelPlan &plan, TunnelPlan::Peer *, const QString &value) {
             for (const QString &address : listOf(value)) {
                 const bool v6 = address.contains(u':');
                 plan.addresses.append(address.contains(u'/') ? address : address + (v6 ? u"/128"_qs : u"/32"_qs));
                 plan.hasIpv6Address = plan.hasIpv6Address || v6;
             }
         },
         [](const TunnelPlan &plan, const TunnelPlan::Peer *, bool engine) { return givenList(plan.addresses, !engine); }},
        {"DNS", Section::Interface, R"([A-Za-z0-9.:_-]+(\s*,\s*[A-Za-z0-9.:_-]+)*)",
         [](TunnelPlan &plan, TunnelPlan::Peer *, const QString &value) {
             for (const QString &entry : listOf(value)) {
                 if (QHostAddress(entry).isNull())
                     plan.searchDomains.append(entry);
                 else
                     plan.dns.append(entry);
             }
         },
         [](const TunnelPlan &plan, const TunnelPlan::Peer *, bool engine) {
             return givenList(plan.dns + plan.searchDomains, !engine);
         }},
        {"MTU", Section::Interface, R"([0-9]{1,5})",
         [](TunnelPlan &plan, TunnelPlan::Peer *, const QString &value) { plan.mtuGiven = value; },
         [](const TunnelPlan &plan, const TunnelPlan::Peer *, bool engine) {
             return engine ? std::nullopt : given(plan.mtuGiven);
         }},
        {"ListenPort", Section::Interface, R"([0-9]{1,5})",
         [](TunnelPlan &plan, TunnelPlan::Peer *, const QString &value) { plan.listenPort = value; },
         [](const TunnelPlan &plan, const TunnelPlan::Peer *, bool) { return given(plan.listenPort); }},
        {"PublicKey", Section::Peer, kBase64Key,
         [](TunnelPlan &, TunnelPlan::Peer *peer, const QString &value) { peer->publicKey = value; },
         [](const TunnelPlan &, const TunnelPlan::Peer *peer, bool) { return given(peer->publicKey); }},
        {"PresharedKey", Section::Peer, kBase64Key,
         [](TunnelPlan &, TunnelPlan::Peer *peer, const QString &value) { peer->presharedKey = value; },
         [](const TunnelPlan &, const TunnelPlan::Peer *peer, bool) { return given(peer->presharedKey); }},
        {"Endpoint", Section::Peer, R"(([A-Za-z0-9._-]+|\[[0-9A-Fa-f:.]+\]):[0-9]{1,5})",
         [](TunnelPlan &, TunnelPlan::Peer *peer, const QString &value) { peer->endpoint = value; },
         [](const TunnelPlan &, const TunnelPlan::Peer *peer, bool) { return given(peer->endpoint); }},
        {"AllowedIPs", Section::Peer, kAddressList,
         [](TunnelPlan &plan, TunnelPlan::Peer *peer, const QString &value) {
             for (const QString &block : listOf(value)) {
                 peer->allowedIps.append(block);
                 // A default route is taken as its two halves, so the machine's own default
                 // route stays as it is and is merely outweighed.
                 if (block == u"0.0.0.0/0")
                     plan.routes << u"0.0.0.0/1"_qs << u"128.0.0.0/1"_qs;
                 else if (block == u"::/0")
                     plan.routes << u"::/1"_qs << u"8000::/1"_qs;
                 else
                     plan.routes.append(block);
             }
         },
         [](const TunnelPlan &, const TunnelPlan::Peer *peer, bool) {
             return givenList(peer->allowedIps, true);
         }},
        {"PersistentKeepalive", Section::Peer, R"(off|[0-9]{1,5})",
         [](TunnelPlan &, TunnelPlan::Peer *peer, const QString &value) { peer->keepalive = value; },
         // WireGuard shakes hands only when there is something to send; a keepalive sends at
         // once, so Connected means a real handshake.
         [](const TunnelPlan &, const TunnelPlan::Peer *peer, bool engine) -> std::optional<QString> {
             if (!engine)
                 return given(peer->keepalive);
             return peer->keepalive.toInt() > 0 ? peer->keepalive : QString::number(TunnelPlan::kKeepaliveSeconds);
         }},
}};

// Keys wg-quick knows that make it run commands or write files as root.
const std::array<const char *, 5> kForbidden{"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"};

// What one start installs in a few seconds; more is refused with a clear error.
constexpr int kMaxPeers = 16;
constexpr int kMaxAllowedIps = 1024;

// Each key's value pattern, compiled once: a configuration of many lines must not compile
// one per line on the helper's only thread.
const QRegularExpression &valuePattern(const Key &key)
{
    static const std::array<QRegularExpression, kKeys.size()> patterns = [] {
        std::array<QRegularExpression, kKeys.size()> compiled;
        for (std::size_t i = 0; i < kKeys.size(); ++i)
            compiled[i] = QRegularExpression(QStringLiteral("\\A(?:%1)\\z").arg(QLatin1String(kKeys[i].valuePattern)));
        return compiled;
    }();
    return patterns[std::size_t(&key - kKeys.data())];
}

const char *sectionName(Section s)
{
    return s == Section::Interface ? "[Interface]" : "[Peer]";
}

} // namespace

bool ConfigPolicy::isValidInterfaceName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral(R"(\A[A-Za-z0-9_=+.-]{1,15}\z)"));
    return pattern.match(name).hasMatch();
}

TunnelPlan ConfigPolicy::check(const QString &config)
{
    TunnelPlan plan;
    Section section = Section::None;
    bool sawInterface = false;
    bool sawPeer = false;
    bool peerHasKey = false;
    int lineNumber = 0;
    int peers = 0;
    int allowedIps = 0;

    const auto finishPeer = [&] {
        if (section == Section::Peer && !peerHasKey)
            throw PolicyError(QStringLiteral("Every [Peer] needs a PublicKey."));
    };

    for (const QString &raw : config.split(u'\n')) {
        ++lineNumber;
        // As wg-quick reads it: everything from "#" on is a comment.
        const QString line = raw.left(raw.indexOf(u'#') < 0 ? raw.size() : raw.indexOf(u'#')).trimmed();
        if (line.isEmpty())
            continue;
        for (QChar c : line) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                throw PolicyError(QStringLiteral("Line %1 holds a control character.").arg(lineNumber));
        }
        if (line.startsWith(u'[')) {
            finishPeer();
            if (line.compare(u"[Interface]", Qt::CaseInsensitive) == 0) {
                if (sawInterface)
                    throw PolicyError(QStringLiteral("Only one [Interface] section is allowed."));
                section = Section::Interface;
                sawInterface = true;
            } else if (line.compare(u"[Peer]", Qt::CaseInsensitive) == 0) {
                if (++peers > kMaxPeers)
                    throw PolicyError(QStringLiteral("At most %1 [Peer] sections are allowed.").arg(kMaxPeers));
                section = Section::Peer;
                sawPeer = true;
                peerHasKey = false;
                plan.peers.append(TunnelPlan::Peer());
            } else {
                throw PolicyError(QStringLiteral("Unknown section on line %1.").arg(lineNumber));
            }
            continue;
        }

        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            throw PolicyError(QStringLiteral("Line %1 is not of the form Key = Value.").arg(lineNumber));
        const QString name = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();

        for (const char *forbidden : kForbidden) {
            if (name.compare(QLatin1String(forbidden), Qt::CaseInsensitive) == 0) {
                throw PolicyError(QStringLiteral("%1 is not allowed: it would run commands as root.")
                                          .arg(QLatin1String(forbidden)));
            }
        }
        const Key *key = nullptr;
        for (const Key &k : kKeys) {
            if (name.compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0)
                key = &k;
        }
        if (section == Section::None)
            throw PolicyError(QStringLiteral("Line %1 stands before any section.").arg(lineNumber));
        if (!key || key->section != section) {
            // A name is quoted only when it looks like one (a CamelCase word): the text before
            // a stray "=" can be part of a key, and no error text holds configuration values.
            static const QRegularExpression kNameLike(QStringLiteral("\\A[A-Z][a-z]+(?:[A-Z][a-z]+){0,3}\\z"));
            if (name.size() <= 24 && kNameLike.match(name).hasMatch()) {
                throw PolicyError(QStringLiteral("Unknown key \"%1\" on line %2 in %3.")
                                          .arg(name).arg(lineNumber).arg(QLatin1String(sectionName(section))));
            }
            throw PolicyError(QStringLiteral("Unknown key on line %1 in %2.")
                                      .arg(lineNumber).arg(QLatin1String(sectionName(section))));
        }
        if (!valuePattern(*key).match(value).hasMatch())
            throw PolicyError(QStringLiteral("The value of %1 is not valid.").arg(QLatin1String(key->name)));

        if (section == Section::Peer && qstrcmp(key->name, "PublicKey") == 0)
            peerHasKey = true;
        if (qstrcmp(key->name, "AllowedIPs") == 0) {
            allowedIps += int(value.count(u',')) + 1;
            if (allowedIps > kMaxAllowedIps)
                throw PolicyError(QStringLiteral("At most %1 AllowedIPs entries are allowed.").arg(kMaxAllowedIps));
        }
        key->read(plan, section == Section::Peer ? &plan.peers.last() : nullptr, value);
    }
    finishPeer();
    if (!sawInterface || !sawPeer)
        throw PolicyError(QStringLiteral("The configuration needs an [Interface] and a [Peer] section."));
    return plan;
}

QString ConfigPolicy::write(const TunnelPlan &plan, bool engine)
{
    QStringList lines;
    const auto section = [&](Section which, const TunnelPlan::Peer *peer) {
        lines.append(QString::fromLatin1(sectionName(which)));
        for (const Key &key : kKeys) {
            if (key.section != which)
                continue;
            if (const std::optional<QString> value = key.write(plan, peer, engine))
                lines.append(QLatin1String(key.name) + QStringLiteral(" = ") + *value);
        }
    };
    section(Section::Interface, nullptr);
    for (const TunnelPlan::Peer &peer : plan.peers)
        section(Section::Peer, &peer);
    return lines.join(u'\n') + u'\n';
}

} // namespace tirvo::tunneld
