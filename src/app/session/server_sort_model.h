#pragma once

#include "app/session/server_list_model.h"

#include <QHash>
#include <QSortFilterProxyModel>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

// The picker's rows in the order the user chose: the list's own, the nearest first, or the
// least loaded first. Rows that tie keep the list's order. While the picker is open the rows
// are held where they are: a new round's figures do not move a row under the user's pointer
// or keyboard; the order is made again when it opens and when the user picks an order.
class ServerSortModel : public QSortFilterProxyModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the connection controller")

    Q_PROPERTY(Order order READ order WRITE setOrder NOTIFY orderChanged)
    // The chosen server's row here; -1 when none is chosen.
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectedRowChanged)

public:
    enum class Order {
        ByName,    // the list's own order
        ByLatency, // the shortest round trip first; unknown and unreachable last
        ByLoad,    // the fewest connected peers first; offline servers last
    };
    Q_ENUM(Order)

    explicit ServerSortModel(ServerListModel *servers, QObject *parent = nullptr);

    Order order() const { return m_order; }
    void setOrder(Order order);
    int selectedRow() const;
    ServerListModel *servers() const { return m_servers; }
    // Held (the picker is open): sorted now, then moved only by a new order, a new list, or
    // the first figures of a list sorted without any.
    void setHeld(bool held);
    bool held() const { return m_held; }

signals:
    void orderChanged();
    void selectedRowChanged();

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    void resort();
    void onFiguresChanged(const QList<int> &roles);

    ServerListModel *m_servers;
    Order m_order = Order::ByName;
    bool m_held = false;
    bool m_sortedWithFigures = false;
    // While held: each source row's place when last sorted (rows a new list brings go last).
    QHash<int, int> m_place;
};

} // namespace tirvo
