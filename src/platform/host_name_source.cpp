/*
 * Joins host and domain into one name after dropping the domain's trailing dots: "pc" and
 * "example.org." give "pc.example.org".
 */
#include "platform/host_name_source.h"

namespace tirvo {

QString HostNameSource::join(QString host, QString domain)
{
    while (domain.endsWith(u'.'))
        domain.chop(1);
    if (host.isEmpty() || domain.isEmpty())
        return host;
    // The dot belongs to the test: "myexample.org" does not count as ending in the domain
    // "example.org".
    if (host.compare(domain, Qt::CaseInsensitive) == 0
        || host.endsWith(u'.' + domain, Qt::CaseInsensitive)) {
        return host;
    }
    return host + u'.' + domain;
}

} // namespace tirvo
