// The discovery run over Modbus/TCP Security, driven by a scripted transport: every port asked over TLS with
// the request's certificates and budgets, what identified and refusing devices become, the request options,
// and that no key ever reaches the log or a description.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <vector>

#include "discovery/candidate.h"
#include "discovery/constants.h"
#include "discovery/discovery_run.h"
#include "discovery/options.h"
#include "discovery/transport.h"
#include "tools/sim/sim_pki.h"

namespace {

using ModbusDiscovery::Candidate;
using ModbusDiscovery::IdentifyResult;
using ModbusDiscovery::Options;
using ModbusDiscovery::SecureProbe;

const QString kHost = QStringLiteral("10.2.0.7");
constexpr quint16 kSecurePort = 802;
constexpr quint16 kOtherPort = 8802;
const QString kExpiry = QStringLiteral("Nov 25 12:00:00 2027 GMT");

struct TlsCall {
    QString host;
    quint16 port = 0;
    QList<quint8> unitIds;
    TlsSettings tls;
    int connectTimeoutMs = 0;
    int handshakeTimeoutMs = 0;
    int readTimeoutMs = 0;
};

class ScriptedTransport : public ModbusDiscovery::Transport {
public:
    QList<IdentifyResult> tcpIdentify(const QString&, quint16, const QList<quint8>&, int, int,
                                      bool*) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++plainCalls;
        return QList<IdentifyResult>();
    }

    SecureProbe tlsIdentify(const QString& host, quint16 port, const QList<quint8>& unitIds,
                            const TlsSettings& tls, int connectTimeoutMs, int handshakeTimeoutMs,
                            int readTimeoutMs) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({host, port, unitIds, tls, connectTimeoutMs, handshakeTimeoutMs, readTimeoutMs});
        return probes.value(port);
    }

    QMap<quint16, SecureProbe> probes;
    std::mutex mutex;
    std::vector<TlsCall> calls;
    int plainCalls = 0;
};

IdentifyResult identified() {
    IdentifyResult result;
    result.ok = true;
    result.unitId = 1;
    result.vendor = QStringLiteral("ACME");
    result.productCode = QStringLiteral("SEC-1");
    result.version = QStringLiteral("2.0");
    result.modelName = QStringLiteral("Secure Meter");
    result.source = QStringLiteral("device-id");
    return result;
}

SecureProbe refused() {
    SecureProbe probe;
    probe.reachable = true;
    probe.failure = QStringLiteral("tlsv13 alert certificate required");
    probe.clientCertificateRefused = true;
    probe.certificateSubject = QStringLiteral("CN=meter-7");
    probe.certificateExpiry = kExpiry;
    return probe;
}

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class DiscoveryRunTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kitDir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(kitDir->isValid());
        QString error;
        ASSERT_TRUE(modbus_sim::makeTestPki(kitDir->path(), QStringLiteral("10.2.0.7"), &error))
            << error.toStdString();
    }
    static void TearDownTestSuite() { kitDir.reset(); }

    static QString pem(const char* name) {
        return modbus_sim::certificatePath(kitDir->path(), QLatin1String(name));
    }
    static QString key(const char* name) { return modbus_sim::keyPath(kitDir->path(), QLatin1String(name)); }

    static Options secureOptions(bool withClient) {
        Options options;
        options.transport = ModbusDiscovery::kTransportModbusTcpSecurity;
        options.tcpHosts = QStringList{kHost};
        options.tcpPorts = {kSecurePort};
        options.unitIds = {3, 1};
        options.tls.caCertificates = pem(modbus_sim::kCaName);
        if (withClient) {
            options.tls.certificate = pem(modbus_sim::kClientName);
            options.tls.privateKey = key(modbus_sim::kClientName);
        }
        return options;
    }

    static std::unique_ptr<QTemporaryDir> kitDir;
};

std::unique_ptr<QTemporaryDir> DiscoveryRunTlsTest::kitDir;

TEST_F(DiscoveryRunTlsTest, EveryPortIsAskedOverTlsWithTheRequestsCertificatesAndBudgets) {
    ScriptedTransport transport;
    Options options = secureOptions(true);
    options.tcpPorts = {kSecurePort, kOtherPort};
    options.tls.serverName = QStringLiteral("meter-7.plant");
    QStringList log;
    const QList<Candidate> found = ModbusDiscovery::discoverDevices(options, transport, &log, nullptr);
    EXPECT_TRUE(found.isEmpty());
    EXPECT_EQ(transport.plainCalls, 0);
    ASSERT_EQ(transport.calls.size(), 2u);
    for (size_t i = 0; i < transport.calls.size(); ++i) {
        const TlsCall& call = transport.calls[i];
        EXPECT_EQ(call.host, kHost);
        EXPECT_EQ(call.port, options.tcpPorts.at(static_cast<int>(i)));
        EXPECT_EQ(call.unitIds, (QList<quint8>{3, 1}));
        EXPECT_TRUE(call.tls == options.tls);
        EXPECT_EQ(call.connectTimeoutMs, ModbusDiscovery::kTcpScanConnectTimeoutMs);
        EXPECT_EQ(call.handshakeTimeoutMs, ModbusDiscovery::kTlsScanHandshakeTimeoutMs);
        EXPECT_EQ(call.readTimeoutMs, ModbusDiscovery::kTcpScanReadTimeoutMs);
    }
    EXPECT_EQ(log,
              QStringList{QStringLiteral(
                  "Modbus TCP discovery probes Modbus/TCP Security (TLS) 802,8802 on the selected subnet, "
                  "then reads device identification if available and Report Slave ID. ")});
}

TEST_F(DiscoveryRunTlsTest, AnIdentifiedDeviceCarriesTransportTwoAndTheCertificateSettings) {
    ScriptedTransport transport;
    SecureProbe probe;
    probe.reachable = true;
    probe.answers = {identified()};
    transport.probes.insert(kSecurePort, probe);
    Options options = secureOptions(true);
    options.tls.serverName = QStringLiteral("10.2.0.7");
    const QList<Candidate> found = ModbusDiscovery::discoverDevices(options, transport, nullptr, nullptr);
    ASSERT_EQ(found.size(), 1);
    const Candidate& candidate = found.first();
    EXPECT_EQ(candidate.source, ModbusDiscovery::kSourceTlsScan);
    EXPECT_EQ(candidate.source, QStringLiteral("tls-scan"));
    EXPECT_EQ(candidate.unitId, 1);
    EXPECT_FALSE(candidate.clientCertificateRefused);

    const QJsonObject json = ModbusDiscovery::candidateToJson(candidate);
    EXPECT_EQ(json.value("external_id").toString(), "modbus_10_2_0_7_802_1");
    EXPECT_EQ(json.value("name").toString(), "Secure Meter (10.2.0.7)");
    EXPECT_EQ(json.value("description").toString(),
              "ACME Secure Meter 2.0 at 10.2.0.7:802 unit 1 (Modbus/TCP Security)");
    const QJsonObject fields = json.value("user_defined_fields").toObject();
    EXPECT_EQ(fields.value("transport").toString(), "2");
    EXPECT_EQ(fields.value("port").toString(), "802");
    EXPECT_EQ(fields.value("server_id").toString(), "1");
    EXPECT_EQ(fields.value("tls_ca_certificates").toString(), pem(modbus_sim::kCaName));
    EXPECT_EQ(fields.value("tls_certificate").toString(), pem(modbus_sim::kClientName));
    EXPECT_EQ(fields.value("tls_private_key").toString(), key(modbus_sim::kClientName));
    EXPECT_EQ(fields.value("tls_server_name").toString(), "10.2.0.7");
}

TEST_F(DiscoveryRunTlsTest, AnUnidentifiedSecureDeviceIsNamedAsSuch) {
    ScriptedTransport transport;
    SecureProbe probe;
    probe.reachable = true;
    IdentifyResult bare;
    bare.ok = true;
    bare.unitId = 3;
    bare.source = QStringLiteral("holding");
    probe.answers = {bare};
    transport.probes.insert(kSecurePort, probe);
    const QList<Candidate> found =
        ModbusDiscovery::discoverDevices(secureOptions(true), transport, nullptr, nullptr);
    ASSERT_EQ(found.size(), 1);
    const QJsonObject json = ModbusDiscovery::candidateToJson(found.first());
    EXPECT_EQ(json.value("name").toString(), "Modbus 10.2.0.7");
    EXPECT_EQ(json.value("description").toString(), "Modbus/TCP Security at 10.2.0.7:802 unit 3");
    // Settings the request left empty stay out.
    EXPECT_FALSE(json.value("user_defined_fields").toObject().contains("tls_server_name"));
}

TEST_F(DiscoveryRunTlsTest, ADeviceWantingAClientCertificateIsReportedByItsCertificate) {
    ScriptedTransport transport;
    transport.probes.insert(kSecurePort, refused());
    const QList<Candidate> found =
        ModbusDiscovery::discoverDevices(secureOptions(false), transport, nullptr, nullptr);
    ASSERT_EQ(found.size(), 1);
    const Candidate& candidate = found.first();
    EXPECT_EQ(candidate.source, QStringLiteral("tls-scan"));
    EXPECT_TRUE(candidate.clientCertificateRefused);
    EXPECT_EQ(candidate.certificateSubject, QStringLiteral("CN=meter-7"));
    EXPECT_EQ(candidate.certificateExpiry, kExpiry);
    // Nothing was asked of a unit: the first one requested names it.
    EXPECT_EQ(candidate.unitId, 3);
    const QJsonObject json = ModbusDiscovery::candidateToJson(candidate);
    EXPECT_EQ(json.value("external_id").toString(), "modbus_10_2_0_7_802_3");
    EXPECT_EQ(json.value("name").toString(), "Modbus 10.2.0.7");
    EXPECT_EQ(json.value("description").toString(),
              "Modbus/TCP Security device at 10.2.0.7:802 (certificate CN=meter-7, expires Nov 25 12:00:00 "
              "2027 GMT); a client certificate is needed");
    const QJsonObject fields = json.value("user_defined_fields").toObject();
    EXPECT_EQ(fields.value("transport").toString(), "2");
    EXPECT_EQ(fields.value("tls_ca_certificates").toString(), pem(modbus_sim::kCaName));
    EXPECT_FALSE(fields.contains("tls_certificate"));
    EXPECT_FALSE(fields.contains("tls_private_key"));
}

TEST_F(DiscoveryRunTlsTest, ADeviceRefusingTheGatewaysCertificateSaysSo) {
    ScriptedTransport transport;
    SecureProbe probe = refused();
    probe.failure = QStringLiteral("tlsv1 alert unknown ca");
    transport.probes.insert(kSecurePort, probe);
    const QList<Candidate> found =
        ModbusDiscovery::discoverDevices(secureOptions(true), transport, nullptr, nullptr);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(ModbusDiscovery::candidateToJson(found.first()).value("description").toString(),
              "Modbus/TCP Security device at 10.2.0.7:802 (certificate CN=meter-7, expires Nov 25 12:00:00 "
              "2027 GMT); it refused the gateway's client certificate");
}

TEST_F(DiscoveryRunTlsTest, AFailedHandshakeForAnyOtherReasonFindsNothing) {
    ScriptedTransport transport;
    SecureProbe probe;
    probe.reachable = true;
    probe.failure = QStringLiteral("certificate has expired");
    transport.probes.insert(kSecurePort, probe);
    EXPECT_TRUE(ModbusDiscovery::discoverDevices(secureOptions(true), transport, nullptr, nullptr).isEmpty());
}

TEST_F(DiscoveryRunTlsTest, AKeyGivenAsPemTextGoesIntoTheSettingsOnly) {
    ScriptedTransport transport;
    transport.probes.insert(kSecurePort, refused());
    SecureProbe identifiedProbe;
    identifiedProbe.answers = {identified()};
    transport.probes.insert(kOtherPort, identifiedProbe);
    Options options = secureOptions(true);
    options.tcpPorts = {kSecurePort, kOtherPort};
    const QString keyText = readText(key(modbus_sim::kClientName));
    ASSERT_TRUE(keyText.contains(QLatin1String("PRIVATE KEY")));
    options.tls.privateKey = keyText;
    options.tls.certificate = readText(pem(modbus_sim::kClientName));
    QStringList log;
    const QList<Candidate> found = ModbusDiscovery::discoverDevices(options, transport, &log, nullptr);
    ASSERT_EQ(found.size(), 2);
    QStringList keyLines;
    for (const QString& line : keyText.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("-----"))) {
            keyLines.append(line.trimmed());
        }
    }
    ASSERT_FALSE(keyLines.isEmpty());
    for (const Candidate& candidate : found) {
        const QJsonObject json = ModbusDiscovery::candidateToJson(candidate);
        EXPECT_EQ(json.value("user_defined_fields").toObject().value("tls_private_key").toString(), keyText);
        QJsonObject withoutSettings = json;
        withoutSettings.remove(QStringLiteral("user_defined_fields"));
        const QString visible = QString::fromUtf8(QJsonDocument(withoutSettings).toJson());
        EXPECT_FALSE(visible.contains(QLatin1String("PRIVATE KEY")));
        for (const QString& line : keyLines) {
            EXPECT_FALSE(visible.contains(line));
        }
    }
    const QString logText = log.join(QLatin1Char('\n'));
    EXPECT_FALSE(logText.contains(QLatin1String("PRIVATE KEY")));
    for (const QString& line : keyLines) {
        EXPECT_FALSE(logText.contains(line));
    }
}

TEST_F(DiscoveryRunTlsTest, UnreadableCertificateSettingsEndTheRunBeforeAnyProbe) {
    ScriptedTransport transport;
    Options options = secureOptions(true);
    options.tls.privateKey = QStringLiteral("/nonexistent/client.key");
    QStringList log;
    EXPECT_TRUE(ModbusDiscovery::discoverDevices(options, transport, &log, nullptr).isEmpty());
    EXPECT_TRUE(transport.calls.empty());
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log.at(1),
              QStringLiteral("Modbus TCP discovery cannot make TLS connections: tls_private_key: cannot "
                             "read /nonexistent/client.key: No such file or directory"));
}

TEST_F(DiscoveryRunTlsTest, AKeyGivenAsPemTextThatCannotBeReadIsNotQuoted) {
    ScriptedTransport transport;
    Options options = secureOptions(true);
    options.tls.privateKey =
        QStringLiteral("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    QStringList log;
    EXPECT_TRUE(ModbusDiscovery::discoverDevices(options, transport, &log, nullptr).isEmpty());
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log.at(1),
              QStringLiteral("Modbus TCP discovery cannot make TLS connections: tls_private_key: no "
                             "private key in the PEM text"));
}

TEST(OptionsFromRequestTls, TransportTwoTakesTheCertificateSettingsAndPort802) {
    const QJsonObject request{{"transport", "2"},
                              {"tls_ca_certificates", "/etc/zelt/ca.pem"},
                              {"tls_certificate", "/etc/zelt/gw.pem"},
                              {"tls_private_key", "/etc/zelt/gw.key"},
                              {"tls_server_name", "meter-7.plant"}};
    const Options options = ModbusDiscovery::optionsFromRequest(request, nullptr);
    EXPECT_TRUE(options.secure());
    EXPECT_EQ(options.transport, 2);
    EXPECT_EQ(options.tls.caCertificates, "/etc/zelt/ca.pem");
    EXPECT_EQ(options.tls.certificate, "/etc/zelt/gw.pem");
    EXPECT_EQ(options.tls.privateKey, "/etc/zelt/gw.key");
    EXPECT_EQ(options.tls.serverName, "meter-7.plant");
    EXPECT_EQ(options.tcpPorts, QList<quint16>{802});
}

TEST(OptionsFromRequestTls, ReadLikeEveryOtherField) {
    struct Row {
        const char* request;
        bool secure;
        QList<quint16> ports;
        const char* ca;
    };
    const Row rows[] = {
        {R"({"transport": 2, "tls_ca_certificates": "/ca.pem"})", true, {802}, "/ca.pem"},
        {R"({"options": {"transport": "2", "tls_ca_certificates": "/ca.pem"}})", true, {802}, "/ca.pem"},
        {R"({"user_defined_fields": {"transport": "2", "tls_ca_certificates": " /ca.pem "}})",
         true,
         {802},
         "/ca.pem"},
        {R"({"transport": "2", "tcp_ports": "802,8802"})", true, {802, 8802}, ""},
        {R"({"transport": "2", "tcp_ports": "x"})", true, {802}, ""},
        {R"({"transport": "0", "tls_ca_certificates": "/ca.pem"})", false, {502}, ""},
        {R"({"transport": "1"})", false, {502}, ""},
        {R"({"transport": "tls"})", false, {502}, ""},
        {R"({"transport": "02"})", false, {502}, ""},
        {R"({})", false, {502}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const Options options =
            ModbusDiscovery::optionsFromRequest(QJsonDocument::fromJson(row.request).object(), nullptr);
        EXPECT_EQ(options.secure(), row.secure);
        EXPECT_EQ(options.tcpPorts, row.ports);
        EXPECT_EQ(options.tls.caCertificates, QLatin1String(row.ca));
    }
}

TEST(OptionsLayoutTls, TheTlsFieldsComeAfterEveryEarlierField) {
    // An older command-line tool reads OptionsCore alone from a newer plugin and the other way round.
    Options options;
    const auto* base = reinterpret_cast<const char*>(&options);
    EXPECT_EQ(reinterpret_cast<const char*>(static_cast<ModbusDiscovery::OptionsCore*>(&options)), base);
    EXPECT_GE(reinterpret_cast<const char*>(&options.transport) - base,
              static_cast<std::ptrdiff_t>(sizeof(ModbusDiscovery::OptionsCore)));
    EXPECT_GT(reinterpret_cast<const char*>(&options.tls) - base,
              reinterpret_cast<const char*>(&options.transport) - base);
}

}  // namespace
