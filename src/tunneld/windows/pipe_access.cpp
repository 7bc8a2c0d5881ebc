#include "tunneld/windows/pipe_access.h"

#include <QRegularExpression>

namespace tirvo::tunneld::win {

namespace {

// What a user of the tunnel gets on the pipe: FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_EA |
// FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE. Not
// FILE_CREATE_PIPE_INSTANCE (0x4, the bit FILE_APPEND_DATA shares), which would let a user's
// program serve the pipe itself.
constexpr auto kUserRights = "0x12018b";

constexpr auto kPipePrefix = R"(\\.\pipe\)";

} // namespace

bool isSidText(const QString &text)
{
    static const QRegularExpression sid(
        QStringLiteral(R"(\AS-1-[0-9]{1,14}(-[0-9]{1,10}){1,15}\z)"));
    return sid.match(text).hasMatch();
}

QString pipeSddl(const QStringList &sids)
{
    QString sddl = QStringLiteral("D:P(A;;GA;;;%1)(A;;GA;;;%2)")
                       .arg(QLatin1String(kSystemSid), QLatin1String(kAdministratorsSid));
    for (const QString &sid : sids) {
        if (!isSidText(sid))
            return {};
        if (sid == QLatin1String(kSystemSid) || sid == QLatin1String(kAdministratorsSid))
            continue;
        sddl += QStringLiteral("(A;;%1;;;%2)").arg(QLatin1String(kUserRights), sid);
    }
    return sddl;
}

QString privateFolderSddl()
{
    return QStringLiteral("D:P(A;OICI;FA;;;%1)(A;OICI;FA;;;%2)")
        .arg(QLatin1String(kSystemSid), QLatin1String(kAdministratorsSid));
}

QString pipePath(const QString &name)
{
    const QString bare
        = name.startsWith(QLatin1String(kPipePrefix), Qt::CaseInsensitive) ? name.mid(9) : name;
    if (bare.isEmpty() || bare.size() > 200 || bare.contains(QLatin1Char('\\')))
        return {};
    return QLatin1String(kPipePrefix) + bare;
}

} // namespace tirvo::tunneld::win
