#include "app/session/server_sort_model.h"

namespace tirvo {

ServerSortModel::ServerSortModel(ServerListModel *servers, QObject *parent)
    : QSortFilterProxyModel(parent), m_servers(servers)
{
    setSourceModel(servers);
    setDynamicSortFilter(true);
    setSortRole(ServerListModel::ActivePeersRole);
    sort(0);
    connect(servers, &ServerListModel::selectionChanged, this, &ServerSortModel::selectedRowChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &ServerSortModel::selectedRowChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &ServerSortModel::selectedRowChanged);
}

void ServerSortModel::setOrder(Order order)
{
    if (m_order == order)
        return;
    m_order = order;
    // A new round's figures move the rows only when the sort reads them.
    setSortRole(order == Order::ByLatency ? ServerListModel::LatencyRole : ServerListModel::ActivePeersRole);
    invalidate();
    emit orderChanged();
    emit selectedRowChanged();
}

int ServerSortModel::selectedRow() const
{
    const int row = m_servers->selectedRow();
    return row < 0 ? -1 : mapFromSource(m_servers->index(row)).row();
}

bool ServerSortModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    const ServerInfo &a = m_servers->servers().at(left.row());
    const ServerInfo &b = m_servers->servers().at(right.row());
    switch (m_order) {
    case Order::ByName:
        break;
    case Order::ByLatency: {
        const auto la = m_servers->latencyOf(a);
        const auto lb = m_servers->latencyOf(b);
        if (la.has_value() != lb.has_value())
            return la.has_value();
        if (la && *la != *lb)
            return *la < *lb;
        break;
    }
    case Order::ByLoad:
        if (a.online != b.online)
            return a.online;
        if (a.activePeers != b.activePeers)
            return a.activePeers < b.activePeers;
        break;
    }
    return left.row() < right.row();
}

} // namespace tirvo
