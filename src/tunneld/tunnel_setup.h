#pragma once

#include "tunneld/tunnel_plan.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <memory>

namespace tirvo::tunneld {

// Brings a tunnel up without wg-quick, and takes down exactly what it made. Everything it
// changes on the machine goes into a record (a JSON file, written after every step), so a
// stop, a failed start, a dead engine or a restarted helper undoes just that and nothing
// the record does not hold: the link (only when this helper made it), the host routes that
// keep the endpoints outside the tunnel, the IPv6 leak routes and the DNS entry. Routes on
// the tunnel's own link go with the link.
class TunnelSetup : public QObject
{
    Q_OBJECT

public:
    struct Tools
    {
        QString ip = QStringLiteral("ip");
        QString wg = QStringLiteral("wg");
        QString wireguardGo = QStringLiteral("wireguard-go");
        QString resolvconf = QStringLiteral("resolvconf");
        QProcessEnvironment environment;
    };

    TunnelSetup(QString interfaceName, QString recordPath, QString workDir, Tools tools, bool blockIpv6Leaks,
                QObject *parent = nullptr);
    ~TunnelSetup() override;

    // False with a reason when the tunnel could not be brought up; then nothing is left.
    QCoro::Task<bool> bringUp(TunnelPlan plan, QString *whyNot);
    // Undoes what the record holds. Safe to call when nothing is up.
    QCoro::Task<> tearDown();

    // A record left by an earlier run: its tunnel is taken over when its link is still there
    // (true), else what it holds is undone (false).
    QCoro::Task<bool> recover();

    bool isUp() const { return m_record.contains("interface"); }
    bool linkExists() const;

signals:
    // The engine went away or the link was removed by someone else while the tunnel was up.
    void lost();

private:
    using Json = nlohmann::json;

    void saveRecord();
    QCoro::Task<bool> run(QStringList arguments, QString *errors = nullptr, QByteArray input = {});
    QCoro::Task<bool> startEngine(QString *whyNot);

    QString m_interface;
    QString m_recordPath;
    QString m_workDir;
    Tools m_tools;
    bool m_blockIpv6Leaks;
    Json m_record = Json::object();
    std::unique_ptr<QProcess> m_engine;
    bool m_tearingDown = false;
};

} // namespace tirvo::tunneld
