/*
 * Orders the rows of the server list for the picker and translates the chosen row into that order.
 * A new order, a change of holding and a new list while held go through resort(), which empties
 * m_place so that lessThan() compares the servers themselves, then, while held, notes where each
 * source row landed. From then on lessThan() answers from those places, and new figures leave the
 * rows still.
 */
#include "app/session/server_sort_model.h"

#include <climits>

namespace tirvo {

ServerSortModel::ServerSortModel(ServerListModel *servers, QObject *parent)
    : QSortFilterProxyModel(parent), m_servers(servers)
{
    setSourceModel(servers);
    setDynamicSortFilter(true);
    setSortRole(ServerListModel::IdRole);
    sort(0);
    connect(servers, &ServerListModel::selectionChanged, this, &ServerSortModel::selectedRowChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &ServerSortModel::selectedRowChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &ServerSortModel::selectedRowChanged);
    connect(servers, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &, const QModelIndex &, const QList<int> &roles) { onFiguresChanged(roles); });
    // A new list is sorted afresh, held or not.
    connect(servers, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_place.clear(); });
    // The proxy connected its own reset handler in setSourceModel(), so by the time this slot runs
    // it has taken in the new rows, and resort() records places for them.
    connect(servers, &QAbstractItemModel::modelReset, this, [this] {
        if (m_held)
            resort();
    });
}

void ServerSortModel::resort()
{
    m_place.clear();
    m_sortedWithFigures = m_servers->hasLatencies();
    invalidate();
    if (m_held) {
        for (int row = 0; row < rowCount(); ++row)
            m_place.insert(mapToSource(index(row, 0)).row(), row);
    }
    emit selectedRowChanged();
}

void ServerSortModel::setHeld(bool held)
{
    if (m_held == held)
        return;
    m_held = held;
    resort();
}

void ServerSortModel::onFiguresChanged(const QList<int> &roles)
{
    // The resort sets m_sortedWithFigures, so the rounds that follow no longer move held rows.
    if (m_held && m_order == Order::ByLatency && !m_sortedWithFigures && roles.contains(ServerListModel::LatencyRole)
        && m_servers->hasLatencies())
        resort();
}

void ServerSortModel::setOrder(Order order)
{
    if (m_order == order)
        return;
    m_order = order;
    // A new round's figures move the rows only when the sort reads them.
    setSortRole(order == Order::ByLatency ? ServerListModel::LatencyRole : ServerListModel::IdRole);
    resort();
    emit orderChanged();
}

int ServerSortModel::selectedRow() const
{
    const int row = m_servers->selectedRow();
    return row < 0 ? -1 : mapFromSource(m_servers->index(row)).row();
}

bool ServerSortModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (!m_place.isEmpty()) {
        // With places {2: 0, 0: 1}, source row 2 comes before row 0; an unrecorded row gets
        // INT_MAX and follows both.
        const int a = m_place.value(left.row(), INT_MAX);
        const int b = m_place.value(right.row(), INT_MAX);
        return a != b ? a < b : left.row() < right.row();
    }
    const ServerInfo &a = m_servers->servers().at(left.row());
    const ServerInfo &b = m_servers->servers().at(right.row());
    switch (m_order) {
    case Order::ByName:
        break;
    case Order::ByLatency: {
        const auto la = m_servers->latencyOf(a);
        const auto lb = m_servers->latencyOf(b);
        // A measured server precedes an unmeasured one; two without figures, or with equal ones,
        // fall through to the comparison of list rows.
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
