#include "tunneld/core/config_policy.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>

namespace tirvo::tunneld {

namespace {

enum class Section { None, Interface, Peer };

struct Key
{
    const char *name;
    Section section;
    const char *valuePattern; // the whole value must match
};

constexpr const char *kBase64Key = R"([A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=)";
constexpr const char *kAddressList = R"([0-9A-Fa-f.:/]+(\s*,\s*[0-9A-Fa-f.:/]+)*)";

// Exactly what the helper sets up itself. FwMark and Table are left out on purpose: both
// hand the machine's own policy routing to the tunnel's set-up and tear-down.
const std::array<Key, 10> kKeys{{
        {"PrivateKey", Section::Interface, kBase64Key},
        {"ListenPort", Section::Interface, R"([0-9]{1,5})"},
        {"Address", Section::Interface, kAddressList},
        {"DNS", Section::Interface, R"([A-Za-z0-9.:_-]+(\s*,\s*[A-Za-z0-9.:_-]+)*)"},
        {"MTU", Section::Interface, R"([0-9]{1,5})"},
        {"PublicKey", Section::Peer, kBase64Key},
        {"PresharedKey", Section::Peer, kBase64Key},
        {"AllowedIPs", Section::Peer, kAddressList},
        {"Endpoint", Section::Peer, R"(([A-Za-z0-9._-]+|\[[0-9A-Fa-f:.]+\]):[0-9]{1,5})"},
        {"PersistentKeepalive", Section::Peer, R"(off|[0-9]{1,5})"},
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

ConfigPolicy::Checked ConfigPolicy::check(const QString &config)
{
    Checked out;
    QStringList lines;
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
            } else {
                throw PolicyError(QStringLiteral("Unknown section on line %1.").arg(lineNumber));
            }
            lines.append(QString::fromLatin1(sectionName(section)));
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

        if (section == Section::Peer && qstrcmp(key->name, "PublicKey") == 0) {
            peerHasKey = true;
            if (out.firstPeerPublicKey.isEmpty())
                out.firstPeerPublicKey = value;
        }
        if (qstrcmp(key->name, "AllowedIPs") == 0) {
            allowedIps += int(value.count(u',')) + 1;
            if (allowedIps > kMaxAllowedIps)
                throw PolicyError(QStringLiteral("At most %1 AllowedIPs entries are allowed.").arg(kMaxAllowedIps));
        }
        if (qstrcmp(key->name, "PersistentKeepalive") == 0 && value != u"off" && value.toInt() > 0)
            out.hasPersistentKeepalive = true;
        lines.append(QLatin1String(key->name) + QStringLiteral(" = ") + value);
    }
    finishPeer();
    if (!sawInterface || !sawPeer)
        throw PolicyError(QStringLiteral("The configuration needs an [Interface] and a [Peer] section."));
    out.text = lines.join(u'\n') + u'\n';
    return out;
}

} // namespace tirvo::tunneld
