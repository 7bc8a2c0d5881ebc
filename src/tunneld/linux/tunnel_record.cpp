/*
 * Writes a tunnel's record to disk as JSON and reads it back, so that a later process can find out
 * what has to be undone. Saving always serialises the whole record and replaces the file in one
 * step. Loading fills in defaults for members that are absent, so records with fewer members still
 * load; an interface name is the one thing a record can't do without.
 */
#include "tunneld/linux/tunnel_record.h"

#include "protocol/json_members.h"

#include <QFile>
#include <QSaveFile>

#include <limits>

namespace tirvo::tunneld {

namespace {

using json::Json;

Json toArray(const QStringList &list)
{
    Json array = Json::array();
    for (const QString &item : list)
        array.push_back(item.toStdString());
    return array;
}

// A key that is absent or holds something other than an array gives an empty list, and items that
// are not strings are skipped, so one bad member does not cost the rest of the record.
QStringList fromArray(const Json &object, const char *key)
{
    QStringList out;
    const Json *array = json::member(object, key);
    if (!array || !array->is_array())
        return out;
    for (const auto &item : *array) {
        if (item.is_string())
            out.append(QString::fromStdString(item.get<std::string>()));
    }
    return out;
}

} // namespace

QByteArray TunnelRecord::toJson() const
{
    Json record{{"interface", interfaceName.toStdString()},
                {"userspace", userspace},
                {"bootId", bootId.toStdString()},
                {"ifindex", ifindex},
                {"endpoints", toArray(endpoints)},
                {"endpointRoutes", toArray(endpointRoutes)},
                {"leakRoutes", toArray(leakRoutes)}};
    // From here on a member is written only when it differs from its default; fromJson takes its
    // absence for that default, so the two must change together.
    if (enginePid > 0)
        record["enginePid"] = enginePid;
    if (engineStart > 0)
        record["engineStart"] = engineStart;
    if (nameGuard)
        record["nameGuard"] = true;
    if (makingLink)
        record["makingLink"] = true;
    if (dns == Dns::Resolvconf)
        record["dns"] = "resolvconf";
    else if (dns == Dns::Resolved)
        record["dns"] = "resolved";
    return QByteArray::fromStdString(record.dump());
}

std::optional<TunnelRecord> TunnelRecord::fromJson(const QByteArray &json)
{
    // The last argument turns exceptions off: malformed text gives a discarded value instead of
    // throwing.
    const Json object = Json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
    TunnelRecord record;
    record.interfaceName = QString::fromStdString(json::stringMember(object, "interface").value_or(std::string()));
    if (record.interfaceName.isEmpty())
        return std::nullopt;
    record.userspace = json::boolMember(object, "userspace").value_or(record.userspace);
    record.bootId = QString::fromStdString(json::stringMember(object, "bootId").value_or(std::string()));
    const qint64 ifindex = json::integerMember(object, "ifindex").value_or(0);
    // An index outside int's range becomes 0, no known link, rather than being cut down:
    // 4294967298 would otherwise turn into 2, the index of some other link.
    record.ifindex = ifindex > 0 && ifindex <= std::numeric_limits<int>::max() ? int(ifindex) : 0;
    record.enginePid = json::integerMember(object, "enginePid").value_or(record.enginePid);
    record.engineStart = json::integerMember(object, "engineStart").value_or(record.engineStart);
    record.endpoints = fromArray(object, "endpoints");
    record.nameGuard = json::boolMember(object, "nameGuard").value_or(false);
    record.makingLink = json::boolMember(object, "makingLink").value_or(false);
    record.endpointRoutes = fromArray(object, "endpointRoutes");
    record.leakRoutes = fromArray(object, "leakRoutes");
    if (const auto dns = json::stringMember(object, "dns")) {
        // Records of the first version hold the interface name registered with resolvconf.
        record.dns = *dns == "resolved" ? Dns::Resolved : Dns::Resolvconf;
    }
    return record;
}

bool TunnelRecord::save(const QString &path) const
{
    // QSaveFile writes to a temporary file that commit() renames over the old one, so a failure
    // leaves the earlier record whole. The permissions are narrowed before any content is written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // The result needs no check here: QSaveFile remembers a failed write and commit() then returns
    // false.
    file.write(toJson());
    return file.commit();
}

std::optional<TunnelRecord> TunnelRecord::load(const QString &path, Loaded *how)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (how)
            *how = file.exists() ? Loaded::Unreadable : Loaded::Missing;
        return std::nullopt;
    }
    // The read is capped at 1 MiB; a record cut off there is no longer valid JSON and is reported
    // as Unreadable.
    auto record = fromJson(file.read(1024 * 1024));
    if (how)
        *how = record ? Loaded::Read : Loaded::Unreadable;
    return record;
}

QString TunnelRecord::currentBootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.read(64)).trimmed();
}

} // namespace tirvo::tunneld
