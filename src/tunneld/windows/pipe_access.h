#pragma once

#include <QString>
#include <QStringList>

namespace tirvo::tunneld::win {

// Who may open the service's named pipe, as the SDDL its security descriptor is made from:
// SYSTEM and the Administrators in full, and each account of `sids` (the local group of the
// tunnel's users) to read and write it, but not to make an instance of it, so that none of
// them can stand in for the service while it restarts. Protected: nothing is inherited.
// Empty when one of `sids` is not a SID's text ("S-1-5-21-…").
QString pipeSddl(const QStringList &sids);

// The service's own folder (its records and log): SYSTEM and the Administrators alone, passed
// on to what is made in it.
QString privateFolderSddl();

// "S-1-5-32-544", "S-1-5-21-1-2-3-1001": a SID's text form, nothing else (so that no account
// text can add an entry of its own to a descriptor).
bool isSidText(const QString &text);

// The pipe's full name for a bare one: "tirvo-tunneld" → "\\.\pipe\tirvo-tunneld"; a full
// name stays. Empty for a name a pipe cannot have (a further "\", or none at all).
QString pipePath(const QString &name);

// The well-known accounts.
inline constexpr char kSystemSid[] = "S-1-5-18";
inline constexpr char kAdministratorsSid[] = "S-1-5-32-544";

} // namespace tirvo::tunneld::win
