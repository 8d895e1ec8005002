/*
 * Tests the simulated storage backend, in which a drive-letter volume is a listening Unix socket
 * in the usb directory under KZ_SIM_DIR, served by a FakeChip. Before each test, init starts a
 * fresh chip as volume E, and cleanup deletes it afterwards. Each test opens handles through
 * kz_storage, sets how the chip should answer, and checks the handle's return codes and
 * kz_storage::lastError against what the chip recorded. The tests cover path forms, descriptor
 * layout, status codes, the byte layout of pass-through requests, broken, silent and swapped
 * connections, the per-volume lock file, and a volume that vanishes.
 */
#include "fake_chip.h"
#include "kz_foreign_lock.h"
#include "kz_sim_storage.h"
#include "kz_storage.h"
#include "kz_storage_handle.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using Handle = std::unique_ptr<kz_storage_handle>;

// Qt Test runs every private slot as a test case, calling init before each one and cleanup after
// each one, so every test starts with a new chip on E.
class tst_platform_sim_storage : public QObject
{
    Q_OBJECT

private:
    // The XXXXXX is filled in by QTemporaryDir, and the directory is removed when the object is
    // destroyed. It is both the KZ_SIM_DIR root and the parent of the lock directory.
    QTemporaryDir m_dir {QDir::tempPath() + QStringLiteral("/kzps-XXXXXX")};
    // Owned by the test: made in init and deleted in cleanup. Some tests call stop earlier to make
    // the volume disappear while a handle is still open.
    FakeChip *m_chip = nullptr;

    QString usb() const { return m_dir.path() + QStringLiteral("/usb"); }

    // Returns null instead of failing the test, so the caller decides what to assert; the warning
    // puts lastError into the log next to the failed check.
    Handle openE()
    {
        Handle h = kz_storage::createFile(QStringLiteral("\\\\?\\E:"));
        if (!h)
            qWarning("open failed: %d", kz_storage::lastError());
        return h;
    }

    // Little-endian encoding used to build the expected request bytes; for example, 5 gives 05 00
    // 00 00 and 0x01020304 gives 04 03 02 01.
    static QByteArray le32(quint32 v)
    {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = char(v >> (8 * i));
        return b;
    }

private slots:
    void initTestCase()
    {
        // Must pass before the environment variable is set, because an invalid directory has no
        // usable path.
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(usb()));
        qputenv("KZ_SIM_DIR", m_dir.path().toLocal8Bit());
    }

    void init()
    {
        m_chip = new FakeChip;
        // A socket at usb()/E is what makes E a volume; start fails the test if the chip cannot
        // listen.
        QVERIFY(m_chip->start(m_dir.path(), usb() + QStringLiteral("/E")));
    }

    void cleanup()
    {
        delete m_chip;
        m_chip = nullptr;
    }

    void openAndMapLetters()
    {
        // Every drive-letter form names the same socket; each open is one connection.
        const QStringList forms {QStringLiteral("\\\\?\\E:"), QStringLiteral("\\\\.\\e:"),
                                 QStringLiteral("E:"), usb() + QStringLiteral("/E")};
        for (const QString &form : forms) {
            // The handle is destroyed at the end of each loop pass, so every form produces one
            // open and one close on the chip.
            Handle h = kz_storage::createFile(form);
            QVERIFY2(h != nullptr, qPrintable(form));
            QCOMPARE(kz_storage::lastError(), 0);
        }
        // Closes reach the chip asynchronously, so the count is polled; opens are already complete
        // once the closes are.
        QTRY_COMPARE(m_chip->connectionsClosed(), forms.size());
        QCOMPARE(m_chip->connectionsOpened(), forms.size());

        // The letter is matched without regard to case: lowercase e maps to the same socket path.
        QCOMPARE(kz_storage::queryDosDevice(QLatin1Char('e')), usb() + QStringLiteral("/E"));
        QCOMPARE(kz_storage::lastError(), 0);

        // No volume on F, no letter at all, a device path of the real backend.
        QVERIFY(kz_storage::queryDosDevice(QLatin1Char('F')).isEmpty());
        QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorFileNotFound));
        QVERIFY(kz_storage::queryDosDevice(QLatin1Char('1')).isEmpty());
        // A character that is not a letter is a parameter error, while a letter with no socket is
        // "not found".
        QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorInvalidParameter));
        for (const QString &bad :
             {QStringLiteral("\\\\?\\F:"), QStringLiteral("/dev/sde"), QStringLiteral("EE:")}) {
            QVERIFY2(kz_storage::createFile(bad) == nullptr, qPrintable(bad));
            QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorFileNotFound));
        }
    }

    // The descriptor's data holds the vendor text padded with spaces to 8 characters plus a NUL,
    // followed at offset + 9 by the product text padded to 16 characters plus a NUL.
    void identifyLaysOutTexts()
    {
        Handle h = openE();
        QVERIFY(h);
        kz_storage_handle::Descriptor d;
        QCOMPARE(h->queryProperty(d), 0);
        QCOMPARE(d.busType, quint8(kz_storage_handle::BusTypeUsb));
        const QByteArray vendor = d.data.mid(int(d.vendorIdOffset), 9);
        QCOMPARE(vendor, QByteArray("zy66    \0", 9));
        QCOMPARE(d.data.mid(int(d.vendorIdOffset) + 9, 17), QByteArray("uboot1.00       \0", 17));

        // A full-length vendor text still ends before the product text.
        m_chip->vendor = "ABCDEFGH";
        // A bus value other than USB shows that busType is taken from the chip's answer rather
        // than fixed.
        m_chip->bus = 1;
        QCOMPARE(h->queryProperty(d), 0);
        QCOMPARE(d.busType, quint8(1));
        QCOMPARE(d.data.mid(int(d.vendorIdOffset), 9), QByteArray("ABCDEFGH\0", 9));
    }

    void statusCodesPassUnchanged_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("not ready") << 21;
        QTest::newRow("time-out") << 121;
        QTest::newRow("not functioning") << 31;
        QTest::newRow("not connected") << 1167;
    }

    // For each status, both identify and transfer must return the chip's status unchanged and
    // store it as lastError.
    void statusCodesPassUnchanged()
    {
        QFETCH(int, status);
        Handle h = openE();
        QVERIFY(h);
        m_chip->identifyStatus = status;
        m_chip->transferStatus = status;
        kz_storage_handle::Descriptor d;
        QCOMPARE(h->queryProperty(d), status);
        QCOMPARE(kz_storage::lastError(), status);

        uchar buf[16];
        // Filling the buffer with 0xAA first makes any write by a failed data-in request visible.
        memset(buf, 0xAA, sizeof(buf));
        m_chip->dataIn = QByteArray(16, 'x');
        kz_storage_handle::ScsiRequest in;
        in.buffer = buf;
        in.length = sizeof(buf);
        QCOMPARE(h->passThrough(in), status);
        QCOMPARE(kz_storage::lastError(), status);
        QCOMPARE(buf[0], uchar(0xAA)); // a failed data-in carries no data

        // The connection stays in step: the next request succeeds.
        m_chip->transferStatus = 0;
        QCOMPARE(h->passThrough(in), 0);
        QCOMPARE(in.transferred, 16u);
        QCOMPARE(buf[0], uchar('x'));
    }

    void transferBytesBothWays()
    {
        Handle h = openE();
        QVERIFY(h);
        kz_storage_handle::ScsiRequest out;
        for (int i = 0; i < 16; ++i)
            out.cdb[i] = uchar(0xF0 + i);
        uchar payload[5] = {1, 2, 3, 0, 0xFF};
        out.direction = kz_storage_handle::DataOut;
        out.buffer = payload;
        out.length = sizeof(payload);
        out.timeoutSeconds = 0x01020304;
        // The chip reports 4 bytes although 5 were sent: transferred follows the chip's count, not
        // the request's length.
        m_chip->reportedOut = 4;
        QCOMPARE(h->passThrough(out), 0);
        QCOMPARE(out.transferred, 4u);

        kz_storage_handle::ScsiRequest in;
        in.cdb[0] = 0xFC;
        in.cdbLength = 6; // a short block goes out zero-filled to 16 bytes
        uchar buf[8];
        memset(buf, 0x55, sizeof(buf));
        in.buffer = buf;
        in.length = sizeof(buf);
        in.timeoutSeconds = 30;
        // Only 3 bytes come back for an 8-byte buffer; the remaining 5 bytes keep their 0x55 fill.
        m_chip->dataIn = QByteArray("\x10\x20\x00", 3);
        QCOMPARE(h->passThrough(in), 0);
        QCOMPARE(in.transferred, 3u);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 8),
                 QByteArray("\x10\x20\x00\x55\x55\x55\x55\x55", 8));

        // Each request is a byte 2, 16 CDB bytes, a direction byte (0 for out, 1 for in), the
        // buffer length and the timeout as little-endian 32-bit values, and the payload only when
        // data goes out. That gives 31 bytes for req[0] and 26 for req[1].
        const QList<QByteArray> req = m_chip->requests();
        QCOMPARE(req.size(), 2);
        QByteArray cdbOut;
        for (int i = 0; i < 16; ++i)
            cdbOut += char(0xF0 + i);
        QCOMPARE(req[0],
                 QByteArray(1, 2) + cdbOut + QByteArray(1, 0) + le32(5) + le32(0x01020304)
                     + QByteArray("\x01\x02\x03\x00\xFF", 5));
        QCOMPARE(req[1],
                 QByteArray(1, 2) + QByteArray(1, char(0xFC)) + QByteArray(15, 0) + QByteArray(1, 1)
                     + le32(8) + le32(30));
    }

    void brokenConnectionIsNotConnected_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("closed before reply") << int(FakeChip::CloseBeforeReply);
        QTest::newRow("closed mid reply") << int(FakeChip::CloseMidReply);
    }

    // Whether the chip closes before replying or partway through a reply, the handle reports "not
    // connected" from then on, for every kind of call.
    void brokenConnectionIsNotConnected()
    {
        QFETCH(int, mode);
        Handle h = openE();
        QVERIFY(h);
        m_chip->reply = mode;
        m_chip->dataIn = QByteArray(64, 'd');
        uchar buf[64];
        kz_storage_handle::ScsiRequest in;
        in.buffer = buf;
        in.length = sizeof(buf);
        QCOMPARE(h->passThrough(in), int(kz_storage::ErrorDeviceNotConnected));
        QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorDeviceNotConnected));
        // The handle stays broken, even once the chip would answer again.
        m_chip->reply = FakeChip::Answer;
        kz_storage_handle::Descriptor d;
        QCOMPARE(h->queryProperty(d), int(kz_storage::ErrorDeviceNotConnected));
        QCOMPARE(h->passThrough(in), int(kz_storage::ErrorDeviceNotConnected));
    }

    void silentChipTimesOut()
    {
        Handle h = openE();
        QVERIFY(h);
        auto *sim = dynamic_cast<kz_sim_storage *>(h.get());
        QVERIFY(sim);
        // With timeoutSeconds at 0, the wait is just this grace period; an elapsed time of at
        // least 100 ms shows the call waited instead of failing at once.
        sim->setTransferGraceMs(150);
        m_chip->reply = FakeChip::Hang;
        uchar buf[4];
        kz_storage_handle::ScsiRequest in;
        in.buffer = buf;
        in.length = sizeof(buf);
        in.timeoutSeconds = 0;
        QElapsedTimer t;
        t.start();
        QCOMPARE(h->passThrough(in), int(kz_storage::ErrorSemTimeout));
        QVERIFY(t.elapsed() >= 100);
        // A late reply would be out of step: the handle no longer works.
        m_chip->reply = FakeChip::Answer;
        QCOMPARE(h->passThrough(in), int(kz_storage::ErrorDeviceNotConnected));
    }

    // Each handle has its own connection, so closing one leaves the other working.
    void overlappingHandlesEachHaveTheirConnection()
    {
        Handle a = openE();
        Handle b = openE();
        QVERIFY(a && b);
        QTRY_COMPARE(m_chip->connectionsOpened(), 2);
        kz_storage_handle::Descriptor d;
        QCOMPARE(a->queryProperty(d), 0);
        QCOMPARE(b->queryProperty(d), 0);
        // closeHandle resets the unique_ptr, so a second call receives null, returns false and
        // sets ErrorInvalidHandle.
        QVERIFY(kz_storage::closeHandle(a));
        QVERIFY(!a);
        QTRY_COMPARE(m_chip->connectionsClosed(), 1);
        QCOMPARE(b->queryProperty(d), 0);
        QVERIFY(!kz_storage::closeHandle(a));
        QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorInvalidHandle));
    }

    void socketSwappedDuringOpenIsRefused()
    {
        // The chip re-attaches while the volume is being opened: the socket
        // whose identity was taken is not the one that was connected to.
        const QString socket = usb() + QStringLiteral("/E");
        int fresh = -1;
        // The hook runs after open has taken the socket's identity and before it connects. It
        // replaces the socket with a new listening one, so open must detect that the socket it
        // reached is not the one it identified.
        kz_sim_storage::setBeforeConnectHook([&] {
            QVERIFY(QFile::remove(socket));
            fresh = makeListeningSocket(m_dir.path(), socket);
        });
        int error = 0;
        std::unique_ptr<kz_sim_storage> h(kz_sim_storage::open(socket, error));
        // The hook is cleared before any check, because a failing QVERIFY returns at once and
        // would leave the hook set for later tests.
        kz_sim_storage::setBeforeConnectHook(nullptr);
        QVERIFY(fresh >= 0);
        QVERIFY(h == nullptr);
        QCOMPARE(error, int(kz_storage::ErrorDeviceNotConnected));

        // Opened again, it is the new socket under its own identity.
        h.reset(kz_sim_storage::open(socket, error));
        QVERIFY(h != nullptr);
        QCOMPARE(error, 0);
        // ::close(fresh) is needed because makeListeningSocket hands its descriptor to the caller.
        QCOMPARE(h->identity(), kz_sim_storage::identityOf(socket));
        ::close(fresh);
    }

    // Locking is reentrant for the handle that holds it, returns ErrorBusy to another handle in
    // this process, and also keeps a KZ_ForeignLock off, because both use the same lock file.
    void lockKeepsOtherHoldersOff()
    {
        // Two handles of this process, and another process, on one volume.
        const QString lockDir = m_dir.path() + QStringLiteral("/lock");
        const QString lockFile = lockDir + QStringLiteral("/E");
        QCOMPARE(kz_sim_storage::lockFilePath(usb() + QStringLiteral("/E")), lockFile);
        // Removing leftovers ensures that the modes checked below are the ones lock() creates,
        // 0700 for the directory and 0600 for the file.
        QDir(lockDir).removeRecursively();
        Handle a = openE();
        Handle b = openE();
        QVERIFY(a && b);
        QCOMPARE(a->lock(), 0);
        QCOMPARE(a->lock(), 0); // again: still held
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(lockDir).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QCOMPARE(::lstat(QFile::encodeName(lockFile).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_mode & 07777, mode_t(0600));

        QCOMPARE(b->lock(), int(kz_storage::ErrorBusy));
        QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorBusy));
        {
            KZ_ForeignLock other(lockFile);
            QVERIFY(!other.held()); // a holds it against other processes too
        }
        a->unlock();
        QCOMPARE(b->lock(), 0);
        b.reset(); // closing the handle ends its lock
        {
            KZ_ForeignLock other(lockFile);
            QVERIFY(other.held());
            QCOMPARE(a->lock(), int(kz_storage::ErrorBusy));
            other.release();
            QCOMPARE(a->lock(), 0);
        }
        // The connection to the chip is untouched by the lock.
        kz_storage_handle::Descriptor d;
        QCOMPARE(a->queryProperty(d), 0);
    }

    void lockFileThatIsNoFileIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symbolic link") << QStringLiteral("link");
        QTest::newRow("directory") << QStringLiteral("dir");
        QTest::newRow("lock dir is a file") << QStringLiteral("file");
    }

    // Three layouts where the lock path is not a regular file in a directory. Each must give an
    // error other than busy, set it as lastError, and never create the target through a symbolic
    // link.
    void lockFileThatIsNoFileIsRefused()
    {
        QFETCH(QString, kind);
        const QString lockDir = m_dir.path() + QStringLiteral("/lock");
        const QString lockFile = lockDir + QStringLiteral("/E");
        const QString target = m_dir.path() + QStringLiteral("/elsewhere");
        QDir(lockDir).removeRecursively();
        // removeRecursively handles a lock path that is a directory; QFile::remove handles the row
        // where the lock path is a plain file.
        QFile::remove(lockDir);
        QFile::remove(target);
        if (kind == QLatin1String("file")) {
            QFile f(lockDir);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir().mkpath(lockDir));
            if (kind == QLatin1String("link"))
                QVERIFY(QFile::link(target, lockFile));
            else
                QVERIFY(QDir().mkpath(lockFile));
        }
        Handle h = openE();
        QVERIFY(h);
        const int error = h->lock();
        QVERIFY(error != 0);
        QVERIFY(error != int(kz_storage::ErrorBusy));
        QCOMPARE(kz_storage::lastError(), error);
        QVERIFY(!QFileInfo::exists(target)); // nothing made through the link
        h.reset();
        QDir(lockDir).removeRecursively();
        QFile::remove(lockDir);
    }

    // usbPort reports the uppercase letter only while the chip's socket exists; after stop it is
    // empty.
    void usbPortIsTheLetter()
    {
        QCOMPARE(kz_storage::usbPort('E'), QStringLiteral("E"));
        QCOMPARE(kz_storage::usbPort('e'), QStringLiteral("E"));
        QCOMPARE(kz_storage::usbPort('F'), QString()); // no volume
        m_chip->stop();
        QCOMPARE(kz_storage::usbPort('E'), QString());
    }

    void vanishedVolume()
    {
        Handle h = openE();
        QVERIFY(h);
        // After stop, the open handle gets "not connected", while a new open finds no socket and
        // gets "not found".
        m_chip->stop(); // the chip detaches: socket gone, connections dropped
        kz_storage_handle::Descriptor d;
        QCOMPARE(h->queryProperty(d), int(kz_storage::ErrorDeviceNotConnected));
        QVERIFY(openE() == nullptr);
        QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorFileNotFound));
    }
};

// Provides a QCoreApplication event loop, which the QTRY checks need. Including the moc file is
// needed because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(tst_platform_sim_storage)
#include "tst_platform_sim_storage.moc"
