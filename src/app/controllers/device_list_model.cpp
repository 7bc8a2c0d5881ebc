/*
 * Holds the devices sheet's rows and derives each role's value on request from the stored device
 * and the busy flag. A new list resets the whole model, while a busy change refreshes just the
 * removable role of the existing rows. Last-seen times are turned into local text here, with
 * fallbacks for forms the strict parser refuses.
 */
#include "app/controllers/device_list_model.h"

#include "core/utils/date_time.h"
#include "core/utils/errors.h"

#include <QDateTime>

namespace tirvo {

DeviceListModel::DeviceListModel(QObject *parent) : QAbstractListModel(parent) { }

int DeviceListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_devices.size());
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const
{
    // Refuses invalid, child and out-of-range indexes, which keeps the at() below within the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const DeviceInfo &device = m_devices.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return device.name;
    case DetailRole: {
        const QString seen = formatDateTime(device.lastSeenAt);
        return device.isCurrent ? QStringLiteral("Энэ төхөөрөмж · ") + seen : seen;
    }
    case CurrentRole:
        return device.isCurrent;
    case ChipLabelRole:
        return device.isCurrent ? QStringLiteral("Идэвхтэй") : QStringLiteral("Устгах");
    case RemovableRole:
        // This device is never removed from here; others not while busy.
        return !device.isCurrent && !m_busy;
    default:
        return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    return {{NameRole, "name"},
            {DetailRole, "detail"},
            {CurrentRole, "current"},
            {ChipLabelRole, "chipLabel"},
            {RemovableRole, "removable"}};
}

void DeviceListModel::setDevices(const QList<DeviceInfo> &devices)
{
    if (devices == m_devices)
        return;
    // The count signal depends on the size alone: three devices replaced by three others reset the
    // rows without it.
    const int before = count();
    beginResetModel();
    m_devices = devices;
    endResetModel();
    if (count() != before)
        emit countChanged();
}

void DeviceListModel::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    // With no rows, count() - 1 would be -1 and give an invalid end index, so nothing is
    // signalled.
    if (!m_devices.isEmpty())
        emit dataChanged(index(0), index(count() - 1), {RemovableRole});
}

QString DeviceListModel::formatDateTime(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("—");
    QDateTime local;
    try {
        const DateTime parsed = DateTime::parse(text);
        if (parsed.isUtc()) {
            // Microseconds become milliseconds, so 1,500,000 gives 1500.
            local = QDateTime::fromMSecsSinceEpoch(parsed.toEpochMicros() / 1000, Qt::LocalTime);
        } else {
            // A value without a zone is local already: its wall-clock fields as they are.
            const QString wall = parsed.toString();
            // Sixteen characters reach just to the minutes, as in 2024-05-01T09:30; seconds would
            // not fit the pattern.
            local = QDateTime::fromString(wall.left(16), QStringLiteral("yyyy-MM-ddTHH:mm"));
        }
    } catch (const Error &) {
        // Shorter ISO forms (no seconds, a date alone).
        local = QDateTime::fromString(text.trimmed(), Qt::ISODate);
        // Qt marks text with "Z" or an offset as non-local, so it is converted; text without a
        // zone already counts as local.
        if (local.isValid() && local.timeSpec() != Qt::LocalTime)
            local = local.toLocalTime();
    }
    if (!local.isValid())
        return text;
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace tirvo
