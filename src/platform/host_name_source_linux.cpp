#include "platform/host_name_source.h"

#include <QHostInfo>

namespace tirvo {

QString HostNameSource::fullyQualifiedName() const
{
    // gethostname() and the resolver's own domain (from resolv.conf); neither asks the network.
    return join(QHostInfo::localHostName(), QHostInfo::localDomainName());
}

} // namespace tirvo
