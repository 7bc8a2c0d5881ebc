#pragma once

#include "core/models/server_info.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tirvo {

class ApiClient;

// The servers of the account and the one chosen: loaded from the backend, one picked at
// random on every load, and what the server card and the picker show of each. One per
// signed-in session.
class ServerListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the connection controller")

    Q_PROPERTY(int count READ count NOTIFY selectionChanged)
    // The server card opens the picker only when servers are listed.
    Q_PROPERTY(bool hasServers READ hasServers NOTIFY selectionChanged)
    // The chosen server's row; -1 when none is chosen.
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectionChanged)
    // "mongolia" when none is chosen.
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedFlag READ selectedFlag NOTIFY selectionChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1, // the server's id (qint64)
        NameRole,                  // "japan 2"
        FlagRole,                  // the country's flag emoji
        OnlineRole,                // bool
        ActivePeersRole,           // connected peers now
        SelectedRole,              // the chosen server
        LoadLabelRole,             // "Бага", "Дунд" or "Их"
        LoadColorRole,             // the people icon's colour
        LatencyRole,               // the round trip in milliseconds; -1 while unknown or unreachable
        LatencyTextRole,           // "42 ms", or "—" while unknown or unreachable
        ThroughTunnelRole,         // the figure was measured through the tunnel
    };
    Q_ENUM(Role)

    explicit ServerListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_servers.size()); }
    bool hasServers() const { return !m_servers.isEmpty(); }
    int selectedRow() const;
    QString selectedName() const;
    QString selectedFlag() const;
    // The name the flag is derived from ("mongolia-1" when none is chosen).
    QString selectedCountryName() const;

    // One host's figure: its round trip (none: it did not answer) and whether the echoes went
    // through the tunnel.
    struct Latency
    {
        std::optional<double> milliseconds;
        bool throughTunnel = false;
    };

    // The host a server's round trip is measured at: its endpoint's, without the port.
    static QString hostOf(const ServerInfo &server);
    // Some listed server has a figure.
    bool hasLatencies() const;
    // The hosts whose figures the rows show, once each, in list order: the endpoints' hosts.
    QStringList latencyHosts() const;
    // A new round's figures by host; rows of other hosts keep theirs, and hosts the list no
    // longer names are left out.
    void setLatencies(const QHash<QString, Latency> &figures);
    std::optional<double> latencyOf(const ServerInfo &server) const;
    // "42 ms" (at least "<1 ms"), or "—" for none.
    static QString latencyText(std::optional<double> milliseconds);

    const QList<ServerInfo> &servers() const { return m_servers; }
    std::optional<qint64> selectedId() const { return m_selectedId; }
    std::optional<ServerInfo> selectedServer() const;

    // Fetches the list, replaces it and picks one at random.
    QCoro::Task<> load(ApiClient *api, QString bearer);
    void setServers(QList<ServerInfo> servers);
    // Chooses the server with `id` (listed or not, as the backend decides what it serves).
    void select(qint64 id);

signals:
    // The list or the chosen server changed.
    void selectionChanged();
    // A new list came from the backend.
    void listReplaced();

private:
    void pickRandom();
    // The figure of `server`'s host; none before its host was measured.
    const Latency *figureOf(const ServerInfo &server) const;

    QList<ServerInfo> m_servers;
    std::optional<qint64> m_selectedId;
    QHash<QString, Latency> m_latencies; // by endpoint host
};

} // namespace tirvo
