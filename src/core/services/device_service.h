#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

namespace tirvo {

class DeviceInfoSource;
class SecureStore;

// The identity the backend counts this device by: a random identifier kept in the secure
// store, and the computer's name made safe for an HTTP header.
class DeviceService : public QObject
{
    Q_OBJECT

public:
    DeviceService(SecureStore *store, const DeviceInfoSource *deviceInfo, QObject *parent = nullptr);

    // A version 4 UUID in lower case, made once and kept under "device_id".
    QCoro::Task<QString> deviceId();

    // The computer's fully qualified name, header-safe; never fails.
    QCoro::Task<QString> deviceName();

    static constexpr auto kDeviceIdKey = "device_id";

    // Maps typographic quotes and dashes to ASCII, drops everything outside printable
    // ASCII (per UTF-16 unit) and trims.
    static QString sanitizeForHttpHeader(const QString &text);

    // A new random version 4 UUID from the system's secure random source.
    static QString newDeviceId();

private:
    SecureStore *m_store;
    const DeviceInfoSource *m_deviceInfo;
    std::optional<QString> m_id;
    std::optional<QString> m_name;
};

} // namespace tirvo
