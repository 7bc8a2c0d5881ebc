#include "platform/host_name_source.h"

#include <QHostInfo>

namespace tirvo {

QString HostNameSource::fullyQualifiedName() const
{
    // gethostname() and the resolver's own domain (from resolv.conf); neither asks the network.
    const QString host = QHostInfo::localHostName();
    QString domain = QHostInfo::localDomainName();
    while (domain.endsWith(u'.'))
        domain.chop(1);
    if (host.isEmpty() || domain.isEmpty())
        return host;
    // A host name that is already fully qualified gets no second copy of the domain.
    if (host.compare(domain, Qt::CaseInsensitive) == 0
        || host.endsWith(u'.' + domain, Qt::CaseInsensitive)) {
        return host;
    }
    return host + u'.' + domain;
}

} // namespace tirvo
