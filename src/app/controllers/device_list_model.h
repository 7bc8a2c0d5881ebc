#pragma once

#include "core/models/device_info.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

namespace tirvo {

// The devices sheet's rows: the account's devices in the order received, what each row shows,
// and whether its chip removes the device now. Owned by the sheet's controller.
class DeviceListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the devices sheet")

    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1, // the device's name
        DetailRole,                  // the grey line: "Энэ төхөөрөмж · " and the time for this device, the time for another
        CurrentRole,                 // the device this application runs on
        ChipLabelRole,               // "Идэвхтэй" for this device, "Устгах" for another
        RemovableRole,               // the chip removes the device now: never this one, no other while busy
    };
    Q_ENUM(Role)

    explicit DeviceListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_devices.size()); }
    const QList<DeviceInfo> &devices() const { return m_devices; }

    // A list as the backend sent it takes the place of the rows (unless it is the same).
    void setDevices(const QList<DeviceInfo> &devices);
    // While a list request or a removal runs, no chip removes.
    void setBusy(bool busy);

    // ISO 8601 as local "YYYY-MM-DD HH:MM"; "Z" or an offset is converted to the local zone,
    // no zone is local already; empty gives "—"; anything unreadable is shown as it came.
    static QString formatDateTime(const QString &text);

signals:
    void countChanged();

private:
    QList<DeviceInfo> m_devices;
    bool m_busy = false;
};

} // namespace tirvo
