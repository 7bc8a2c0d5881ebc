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

private:
    void pickRandom();

    QList<ServerInfo> m_servers;
    std::optional<qint64> m_selectedId;
};

} // namespace tirvo
