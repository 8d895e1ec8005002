// The chip queue on the download session with simulated USB chips: the
// volumes offered to the USB controller one after another in the order they
// arrived, each attachment once, a re-attachment again, and the device
// filter by device name and by USB port.

#include "kz_app_fixtures.h"
#include "kz_chip_queue.h"
#include "kz_download_session.h"
#include "kz_drive_tracker.h"
#include "kz_result.h"
#include "kz_sim_dir_test.h"
#include "kz_sim_usb_chip.h"

#include <QStringList>
#include <QtTest>

#include <memory>

namespace {

const int kWaitMs = 60000;

// A session on the USB channel with a ko48 file, the queue on it, and the
// chips reported online, by letter.
struct Line
{
    Line()
        : queue(&session)
    {
        QObject::connect(&session, &KZ_downloadSession::chipOnline,
                         [this](bool online, const QString &device) {
                             if (online)
                                 online_ << device.left(1);
                         });
        session.loadLoaders();
        session.takeFile(kz_app_fixtures::ko48Image(0x1234), {});
        queue.setChipType(QStringLiteral("ko48"));
        session.start();
        session.useChannel(KZ_downloadSession::UsbChannel);
    }
    ~Line() { session.shutdown(0); }
    // Every request handled and reported.
    bool settle()
    {
        bool done = false;
        session.whenRequestsDone([&done] { done = true; });
        return QTest::qWaitFor([&done] { return done; }, kWaitMs);
    }
    void arrive(char letter)
    {
        queue.volumeArrived(kz_drive_tracker::probe(QChar::fromLatin1(letter)));
    }

    KZ_downloadSession session;
    KZ_chipQueue queue;
    QStringList online_;
};

} // namespace

class tst_app_chip_queue : public KZ_simDirTest
{
    Q_OBJECT

private slots:
    // Two chips present: the first arrived is held, the second once the first
    // is released; a released chip that stays is not offered again, its
    // re-attachment is, after the one held then; a chip of another type is
    // named and never offered.
    void arrivalOrderAndAttachments()
    {
        kz_sim_usb_chip f(m_sim->path(), 'F');
        kz_sim_usb_chip e(m_sim->path(), 'E');
        kz_sim_usb_chip::Options zy66;
        zy66.chipType = QStringLiteral("zy66");
        kz_sim_usb_chip other(m_sim->path(), 'D', zy66);
        QVERIFY(f.start() && e.start() && other.start());

        Line line;
        QStringList others;
        connect(&line.queue, &KZ_chipQueue::otherChipType, this,
                [&](const QString &device, const QString &type) {
                    others << device.left(1) + QLatin1Char(' ') + type;
                });
        line.arrive('F');
        line.arrive('D');
        line.arrive('E');
        QVERIFY(line.settle());
        QCOMPARE(line.online_, QStringList {"F"});
        QCOMPARE(others, QStringList {"D zy66"});

        // F re-attached while E is held: after E.
        line.queue.release();
        QTRY_COMPARE_WITH_TIMEOUT(line.online_, (QStringList {"F", "E"}), kWaitMs);
        const QString oldF = kz_drive_tracker::probe('F');
        f.unplug();
        line.queue.volumeRemoved(oldF);
        f.plug();
        line.arrive('F');
        QVERIFY(line.settle());
        QCOMPARE(line.online_, (QStringList {"F", "E"}));
        line.queue.release();
        QTRY_COMPARE_WITH_TIMEOUT(line.online_, (QStringList {"F", "E", "F"}), kWaitMs);

        // Both served and attached: nothing more is offered.
        line.queue.release();
        QVERIFY(line.settle());
        QVERIFY(line.settle());
        QCOMPARE(line.online_, (QStringList {"F", "E", "F"}));
        QCOMPARE(line.queue.held(), QString());

        // A re-attachment whose removal was not reported is one too.
        e.unplug();
        e.plug();
        line.arrive('F'); // a report that makes the queue look again
        QTRY_COMPARE_WITH_TIMEOUT(line.online_, (QStringList {"F", "E", "F", "E"}), kWaitMs);
        QCOMPARE(other.counters().commands.size(), size_t(0));
    }

    // The device filter takes a chip by its device name or by its USB port.
    void deviceFilter_data()
    {
        QTest::addColumn<bool>("byPort");
        QTest::newRow("device") << false;
        QTest::newRow("port") << true;
    }
    void deviceFilter()
    {
        QFETCH(bool, byPort);
        kz_sim_usb_chip e(m_sim->path(), 'E');
        kz_sim_usb_chip f(m_sim->path(), 'F');
        QVERIFY(e.start() && f.start());
        const QString fText = kz_drive_tracker::probe('F');
        const QString filter = byPort ? QStringLiteral("F") : f.socketPath();
        QVERIFY(KZ_chipQueue::matches(fText, filter));
        QVERIFY(!KZ_chipQueue::matches(kz_drive_tracker::probe('E'), filter));
        QVERIFY(!KZ_chipQueue::matches(QString(), filter));
        QVERIFY(KZ_chipQueue::matches(fText, QString()));

        Line line;
        line.queue.setDeviceFilter(filter);
        line.arrive('E');
        line.arrive('F');
        QVERIFY(line.settle());
        QCOMPARE(line.online_, QStringList {"F"});
        line.queue.release();
        QVERIFY(line.settle());
        QCOMPARE(line.online_, QStringList {"F"});
    }
};

QTEST_GUILESS_MAIN(tst_app_chip_queue)
#include "tst_app_chip_queue.moc"
