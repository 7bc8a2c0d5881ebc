#pragma once

#include <QString>

namespace tirvo::tunneld::win {

// The core counts users and groups by number (ClientAccess, PeerCredentials); on Windows an
// account is a SID, so each SID met gets a number of this process's own, the same for as long
// as it runs.
unsigned accountId(const QString &sid);
// The SID a number stands for; empty for one never given.
QString sidOfAccount(unsigned id);
// A SID's text form ("S-1-5-18"); empty when it cannot be written. `sid`: a PSID.
QString sidText(void *sid);

} // namespace tirvo::tunneld::win
