// The download session as the views see it, on the simulated UART chip: the
// channel set by one call from any channel, the reports in their order, one
// download at a time, the checks' refusals and the reset's outcome.

#include "kz_app_fixtures.h"
#include "kz_demo_files.h"
#include "kz_download_session.h"
#include "kz_sim_dir_test.h"
#include "kz_sim_uart_chip.h"

#include <QStringList>
#include <QtTest>

#include <memory>

namespace {
const int kWaitMs = 60000;
} // namespace

class tst_app_session : public KZ_simDirTest
{
    Q_OBJECT

private slots:
    void serialDownloadReportsInOrder()
    {
        kz_sim_uart_chip::Options o;
        o.upgradeAddress = 0x1000;
        kz_sim_uart_chip chip(m_sim->path(), "chip0", o);
        QVERIFY(chip.start());
        const QString port = m_sim->path() + "/tty/chip0";

        KZ_downloadSession session;
        QStringList events;
        connect(&session, &KZ_downloadSession::chipOnline, this,
                [&](bool online, const QString &device) {
                    events << QStringLiteral("%1 %2").arg(online ? "online" : "offline", device);
                });
        connect(&session, &KZ_downloadSession::progress, this,
                [&](uint, const QString &step) { events << QStringLiteral("progress ") + step; });
        connect(&session, &KZ_downloadSession::finished, this,
                [&](int code) { events << QStringLiteral("finished %1").arg(code); });
        connect(&session, &KZ_downloadSession::resetOutcome, this,
                [&](bool sent) { events << QStringLiteral("reset %1").arg(sent); });
        connect(&session, &KZ_downloadSession::portOpenFailed, this,
                [&](const QString &text) { events << QStringLiteral("open failed ") + text; });
        session.loadLoaders();
        session.start();

        // No file: refused with the check's text, nothing runs.
        QString refusal;
        QCOMPARE(session.startDownload(100, &refusal), KZ_downloadSession::Refused);
        QVERIFY(!refusal.isEmpty());
        QVERIFY(!session.isDownloadRunning());

        const kz_file_intake::Result intake = session.takeFile(kz_demo_files::uartFile(), {});
        QCOMPARE(intake.code, int(kz_result::Success));
        // Serial straight from no channel, without a USB call first.
        QVERIFY(!session.useChannel(KZ_downloadSession::SerialChannel, port, 100));
        QCOMPARE(session.channel(), KZ_downloadSession::SerialChannel);
        QCOMPARE(session.heldDevice(), port);
        QTRY_VERIFY_WITH_TIMEOUT(events.contains(QStringLiteral("online ") + port), kWaitMs);

        QCOMPARE(session.startDownload(100, &refusal), KZ_downloadSession::Started);
        // One download at a time.
        QCOMPARE(session.startDownload(100, &refusal), KZ_downloadSession::Busy);
        QTRY_VERIFY_WITH_TIMEOUT(!session.isDownloadRunning(), kWaitMs);
        QCOMPARE(events.last(), QStringLiteral("finished 0"));
        const int online = events.indexOf(QStringLiteral("online ") + port);
        const int firstProgress = events.indexOf(QStringLiteral("progress write"));
        QVERIFY2(online >= 0 && online < firstProgress, qPrintable(events.join('|')));
        QCOMPARE(events.filter(QStringLiteral("progress erase")), QStringList());
        QCOMPARE(events.filter(QStringLiteral("open failed")), QStringList());
        QCOMPARE(chip.flash().mid(0x1000, kz_demo_files::uartFile().size() - 0x1000),
                 kz_demo_files::uartFile().mid(0x1000));

        // The reset goes to the chip the download ran on, and says so.
        session.resetChip();
        QTRY_VERIFY_WITH_TIMEOUT(events.contains(QStringLiteral("reset 1")), kWaitMs);
        session.shutdown(0);
    }

    // A port that does not open: reported once for its opening, and again
    // for the next opening.
    void portOpenFailureOncePerOpening()
    {
        KZ_downloadSession session;
        QStringList failures;
        connect(&session, &KZ_downloadSession::portOpenFailed, this,
                [&](const QString &text) { failures << text; });
        session.start();
        const QString missing = m_sim->path() + "/tty/none";
        session.useChannel(KZ_downloadSession::SerialChannel, missing, 100);
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, kWaitMs);
        session.useChannel(KZ_downloadSession::SerialChannel, missing, 50);
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 2, kWaitMs);
        bool settled = false;
        session.whenRequestsDone([&] { settled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(settled, kWaitMs);
        QCOMPARE(failures.size(), 2);
        session.shutdown(0);
    }
};

QTEST_GUILESS_MAIN(tst_app_session)
#include "tst_app_session.moc"
