/*
 * Holds the server list for the picker, the chosen server's id and the latest round trips. The
 * rows and the choice change together in setServers(), whose listReplaced signal lets a new
 * measurement begin; its figures come back through setLatencies(). Figures are kept by endpoint
 * host rather than by server, so they outlive a reload while the host is still listed, and servers
 * on one host share a figure.
 */
#include "app/session/server_list_model.h"

#include "app/server_load.h"
#include "core/services/api_client.h"
#include "core/services/vpn_service.h"
#include "core/utils/server_country.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QSet>

namespace tirvo {

ServerListModel::ServerListModel(QObject *parent) : QAbstractListModel(parent) { }

int ServerListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_servers.size());
}

QVariant ServerListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ServerInfo &server = m_servers.at(index.row());
    switch (role) {
    case IdRole:
        return server.id;
    case Qt::DisplayRole:
    case NameRole:
        return server.displayName();
    case FlagRole:
        return ServerCountry::flagEmojiForServer(server.name);
    case OnlineRole:
        return server.online;
    case ActivePeersRole:
        return server.activePeers;
    case SelectedRole:
        return m_selectedId == server.id;
    case LoadLabelRole:
        return ServerLoad::of(server.activePeers, server.online).label;
    case LoadColorRole:
        return ServerLoad::of(server.activePeers, server.online).iconColor;
    case LatencyRole:
        // QML receives a plain number, with -1 standing for a server that has no figure.
        return latencyOf(server).value_or(-1.0);
    case LatencyTextRole:
        return latencyText(latencyOf(server));
    case ThroughTunnelRole: {
        const Latency *figure = figureOf(server);
        // True only beside a measured time; a host whose echo brought no figure is not marked,
        // even if the tunnel was up.
        return figure && figure->milliseconds && figure->throughTunnel;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> ServerListModel::roleNames() const
{
    return {{IdRole, "serverId"},       {NameRole, "name"},           {FlagRole, "flag"},
            {OnlineRole, "online"},     {ActivePeersRole, "activePeers"}, {SelectedRole, "selected"},
            {LoadLabelRole, "loadLabel"}, {LoadColorRole, "loadColor"}, {LatencyRole, "latency"},
            {LatencyTextRole, "latencyText"}, {ThroughTunnelRole, "throughTunnel"}};
}

// Looks the row up by id each time, since rows move when the list is replaced. Gives -1 when
// nothing is chosen or the chosen id is not listed.
int ServerListModel::selectedRow() const
{
    if (!m_selectedId)
        return -1;
    for (qsizetype row = 0; row < m_servers.size(); ++row) {
        if (m_servers[row].id == *m_selectedId)
            return int(row);
    }
    return -1;
}

std::optional<ServerInfo> ServerListModel::selectedServer() const
{
    const int row = selectedRow();
    return row < 0 ? std::nullopt : std::optional(m_servers[row]);
}

QString ServerListModel::selectedName() const
{
    const auto server = selectedServer();
    return server ? server->displayName() : QStringLiteral("mongolia");
}

QString ServerListModel::selectedCountryName() const
{
    const auto server = selectedServer();
    // The raw name, not displayName(), because the flag lookup in selectedFlag() works from it as
    // data() does for the rows.
    return server ? server->name : QStringLiteral("mongolia-1");
}

QString ServerListModel::selectedFlag() const
{
    return ServerCountry::flagEmojiForServer(selectedCountryName());
}

QCoro::Task<> ServerListModel::load(ApiClient *api, QString bearer)
{
    QPointer<ServerListModel> self(this);
    QList<ServerInfo> servers = co_await api->fetchServers(bearer);
    // The model may be destroyed during the fetch, so no member is touched before this check. If
    // the fetch throws, this point is not reached and the old list stays.
    if (!self)
        co_return;
    setServers(std::move(servers));
}

void ServerListModel::setServers(QList<ServerInfo> servers)
{
    beginResetModel();
    m_servers = std::move(servers);
    // Picked inside the reset, so views never see new rows with an old choice. The earlier choice
    // is dropped even if that server is still listed.
    pickRandom();
    // Figures of hosts no longer listed go; those still listed stay until measured again.
    if (!m_latencies.isEmpty()) {
        QSet<QString> listed;
        for (const ServerInfo &server : std::as_const(m_servers))
            listed.insert(hostOf(server));
        m_latencies.removeIf([&listed](const auto &figure) { return !listed.contains(figure.key()); });
    }
    endResetModel();
    // Both signals wait for the end of the reset, so their handlers can read the rows and the
    // choice in their final form.
    emit selectionChanged();
    emit listReplaced();
}

QString ServerListModel::hostOf(const ServerInfo &server)
{
    return VpnService::endpointHost(server.endpoint.trimmed());
}

bool ServerListModel::hasLatencies() const
{
    for (const ServerInfo &server : m_servers) {
        if (latencyOf(server))
            return true;
    }
    return false;
}

// Each host once, in list order, with servers lacking a host left out. The order matters to a
// caller that measures the list in parts.
QStringList ServerListModel::latencyHosts() const
{
    QStringList hosts;
    QSet<QString> seen;
    for (const ServerInfo &server : m_servers) {
        const QString host = hostOf(server);
        if (!host.isEmpty() && !seen.contains(host)) {
            seen.insert(host);
            hosts.append(host);
        }
    }
    return hosts;
}

const ServerListModel::Latency *ServerListModel::figureOf(const ServerInfo &server) const
{
    const auto figure = m_latencies.constFind(hostOf(server));
    return figure == m_latencies.constEnd() ? nullptr : &*figure;
}

std::optional<double> ServerListModel::latencyOf(const ServerInfo &server) const
{
    const Latency *figure = figureOf(server);
    // Empty both when the host was never measured and when its last measurement brought no time.
    return figure ? figure->milliseconds : std::nullopt;
}

void ServerListModel::setLatencies(const QHash<QString, Latency> &figures)
{
    // A round that began before the list was replaced may bring hosts it no longer names.
    QSet<QString> listed;
    for (const ServerInfo &server : std::as_const(m_servers))
        listed.insert(hostOf(server));
    for (auto it = figures.constBegin(); it != figures.constEnd(); ++it) {
        // Merges instead of replacing, so a round covering part of the list leaves the other
        // hosts' figures alone.
        if (listed.contains(it.key()))
            m_latencies.insert(it.key(), it.value());
    }
    // An empty list has no first or last index to report. Otherwise all rows are announced, as
    // several may share a measured host.
    if (!m_servers.isEmpty())
        emit dataChanged(index(0), index(int(m_servers.size()) - 1), {LatencyRole, LatencyTextRole, ThroughTunnelRole});
}

QString ServerListModel::latencyText(std::optional<double> milliseconds)
{
    if (!milliseconds)
        return QStringLiteral("—");
    // Keeps a very short time from rounding to "0 ms": 0.4 gives "<1 ms", 0.5 gives "1 ms" and
    // 23.6 gives "24 ms".
    if (*milliseconds < 0.5)
        return QStringLiteral("<1 ms");
    return QStringLiteral("%1 ms").arg(qRound64(*milliseconds));
}

void ServerListModel::pickRandom()
{
    if (m_servers.isEmpty()) {
        m_selectedId.reset();
        return;
    }
    // A fresh generator each time, seeded from the system.
    QRandomGenerator generator(QRandomGenerator::system()->generate());
    // The bound is exclusive, so three servers give rows 0 to 2. Whether a server is online plays
    // no part, and announcing the change is left to the caller.
    m_selectedId = m_servers[generator.bounded(qsizetype(m_servers.size()))].id;
}

void ServerListModel::select(qint64 id)
{
    if (m_selectedId == id)
        return;
    const int before = selectedRow();
    // The id is stored without checking that it is listed; an unknown one makes selectedRow() give
    // -1 and the name getters use their fallbacks.
    m_selectedId = id;
    const int after = selectedRow();
    // Both the row losing the mark and the one gaining it must be redrawn; -1 means there is no
    // such row.
    for (const int row : {before, after}) {
        if (row >= 0)
            emit dataChanged(index(row), index(row), {SelectedRole});
    }
    emit selectionChanged();
}

} // namespace tirvo
