#pragma once

#include <QString>

namespace tirvo::tunneld::nftables {

// Runs nftables commands (nft's own language) as one transaction through libnftables: all of
// them or none. No process, no shell. False with nftables' first line of complaint otherwise;
// `output` gets what a listing printed.
bool run(const QString &commands, QString *error = nullptr, QString *output = nullptr);

// Whether the table ("inet tirvo") is in the kernel now.
bool hasTable(const QString &table);

// Deletes the table if it is there (made first if missing, so that the delete cannot fail).
bool deleteTable(const QString &table);

} // namespace tirvo::tunneld::nftables
