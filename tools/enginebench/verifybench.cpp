// The first-connection core check (full SHA-256 of the core) next to sha256sum of the
// same file, and Qt's own SHA-256 for reference.
//   verifybench [CORE] [ROUNDS]   (CORE defaults to $BRALLENVOX_BIN_DIR/core/sing-box)
#include "proxy/coreverifier.h"
#include "tools/benchmedian.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // The path is made absolute, so the verifier, sha256sum, QFile and the printed line all name
    // the same file whatever the working directory.
    const QString core = QFileInfo(argc > 1 ? QString::fromLocal8Bit(argv[1])
                                            : qEnvironmentVariable("BRALLENVOX_BIN_DIR") + QStringLiteral("/core/sing-box"))
                                 .absoluteFilePath();
    // A ROUNDS that does not parse reads as 0, so only the warm-up round runs.
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 15;
    if (!QFileInfo(core).isFile()) {
        std::fprintf(stderr, "no core at %s\n", qPrintable(core));
        return 1;
    }

    QList<double> verifies;
    QList<double> sums;
    QList<double> qtHashes;
    // The loop runs rounds + 1 times and round 0 is measured but dropped, so with the default 15
    // each list ends with 15 figures.
    for (int round = 0; round <= rounds; ++round) {
        QElapsedTimer clock;
        CoreVerifier verifier; // fresh: nothing remembered, as on the first connection
        QString error;
        // The clock starts after the verifier is built, so only the check itself is timed.
        clock.start();
        if (!verifier.verify(core, &error)) {
            std::fprintf(stderr, "verifyCore failed: %s\n", qPrintable(error));
            return 1;
        }
        const double verify = clock.nsecsElapsed() / 1e6;

        QProcess sum;
        // This span includes starting the process and waiting for it to exit, which is what a call
        // to sha256sum from a script costs.
        clock.start();
        sum.start(QStringLiteral("sha256sum"), {core});
        sum.waitForFinished();
        const double sha256sum = clock.nsecsElapsed() / 1e6;

        QFile file(core);
        file.open(QIODevice::ReadOnly);
        // Opening the file stays outside the timed span; reading and hashing it falls inside.
        clock.start();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        hash.result();
        const double qt = clock.nsecsElapsed() / 1e6;

        if (round == 0)
            continue; // warms the page cache
        verifies.append(verify);
        sums.append(sha256sum);
        qtHashes.append(qt);
    }
    std::printf("core %s, %.1f MB, %d rounds (medians)\n", qPrintable(core), QFileInfo(core).size() / 1e6, rounds);
    std::printf("%-40s %8.1f ms\n", "verifyCore, first connection", median(verifies));
    std::printf("%-40s %8.1f ms\n", "sha256sum (process)", median(sums));
    std::printf("%-40s %8.1f ms\n", "QCryptographicHash SHA-256 (reference)", median(qtHashes));
    // A ratio above one means the verifier is slower than sha256sum; the target allows it 20
    // percent more.
    std::printf("%-40s %8.2f  (target <= 1.20)\n", "ratio verifyCore / sha256sum", median(verifies) / median(sums));
    return 0;
}
