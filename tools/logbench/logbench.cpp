// Throughput of the event log: records per second for a typical record, with and without
// registered secrets, and the cost of redacting one 1 KiB line.
#include "log/eventlog.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QJsonObject typicalRecord()
{
    return {{"node_id", 17},
            {"host", "node-17.example.net"},
            {"port", 443},
            {"loaded_nodes", 12},
            {"message", "core started, listening on 127.0.0.1:54392"},
            {"elapsed_ms", 183}};
}

QString kibibyteLine()
{
    QString line = QStringLiteral("GET https://api.example.net/clients/app/getUserInfo?user_id=42&t=1 ");
    while (line.size() < 1024)
        line += QStringLiteral("status=200 elapsed=12ms host=node.example.net note=plain words; ");
    line.truncate(1024);
    return line;
}

// Secrets can only be added, never removed, so benchmarks run in ascending order of count.
void ensureSecrets(int count)
{
    static int registered = 0;
    for (; registered < count; ++registered)
        addSensitiveValue(QStringLiteral("secret-value-%1-%2").arg(registered).arg(qHash(registered), 8, 16, QLatin1Char('0')));
}

void BM_LogEvent(benchmark::State &state)
{
    ensureSecrets(int(state.range(0)));
    const QJsonObject record = typicalRecord();
    for (auto _ : state)
        logEvent(QStringLiteral("connection_requested"), record);
    state.SetItemsProcessed(state.iterations());
}

void BM_RedactText(benchmark::State &state)
{
    ensureSecrets(int(state.range(0)));
    const QString line = kibibyteLine();
    for (auto _ : state)
        benchmark::DoNotOptimize(redactText(line));
    state.SetBytesProcessed(state.iterations() * line.size() * 2);
}

} // namespace

BENCHMARK(BM_LogEvent)->Arg(0);
BENCHMARK(BM_RedactText)->Arg(0);
BENCHMARK(BM_LogEvent)->Arg(100);
BENCHMARK(BM_RedactText)->Arg(100);

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir directory;
    if (!directory.isValid() || !initEventLog(directory.path()))
        return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
