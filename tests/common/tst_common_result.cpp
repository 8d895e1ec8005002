// Every code a result can carry has a name of its own.

#include "kz_result.h"
#include "kz_storage.h"

#include <QSerialPort>
#include <QSet>
#include <QtTest>

// The slots check that kz_result::name covers every storage code, names the serial port's errors
// on the UART channel, and never gives two codes one name.
class tst_common_result : public QObject
{
    Q_OBJECT

private slots:
    void everyStorageCodeIsNamed()
    {
        // What a USB result carries from the storage layer.
        const QList<int> storage {kz_storage::ErrorSuccess,
                                  kz_storage::ErrorFileNotFound,
                                  kz_storage::ErrorAccessDenied,
                                  kz_storage::ErrorInvalidHandle,
                                  kz_storage::ErrorNotEnoughMemory,
                                  kz_storage::ErrorGenericNodeDenied,
                                  kz_storage::ErrorNoGenericNode,
                                  kz_storage::ErrorNotReady,
                                  kz_storage::ErrorGenFailure,
                                  kz_storage::ErrorNotSupported,
                                  kz_storage::ErrorInvalidParameter,
                                  kz_storage::ErrorSemTimeout,
                                  kz_storage::ErrorBusy,
                                  kz_storage::ErrorIoDevice,
                                  kz_storage::ErrorDeviceNotConnected};
        // The values scripts and the documentation rely on.
        QCOMPARE(storage,
                 (QList<int> {0, 2, 5, 6, 8, 19, 20, 21, 31, 50, 87, 121, 170, 1117, 1167}));
        // Each code must get a name other than the fallback "Unnamed"; the failure message shows
        // the code number.
        for (int code : storage) {
            QVERIFY2(qstrcmp(kz_result::name(code), "Unnamed") != 0,
                     qPrintable(QString::number(code)));
            // Naming with the Usb channel matches the default call, so storage codes read the same
            // either way.
            QCOMPARE(kz_result::name(code, kz_result::Channel::Usb), kz_result::name(code));
        }
        // Spot checks pin the exact spelling, which is the storage constant's name without its
        // Error prefix.
        QCOMPARE(kz_result::name(kz_storage::ErrorGenericNodeDenied), "GenericNodeDenied");
        QCOMPARE(kz_result::name(kz_storage::ErrorBusy), "Busy");
    }

    // kz_result::name chooses between meanings by channel: one number can be a port error on the
    // UART and a storage code on USB.
    void serialPortErrorsAreNamedOnTheUart()
    {
        // The serial port's own values, as its library numbers them.
        const QList<QPair<int, int>> serial {
            {QSerialPort::DeviceNotFoundError, kz_result::SerialDeviceNotFound},
            {QSerialPort::PermissionError, kz_result::SerialPermission},
            {QSerialPort::OpenError, kz_result::SerialOpen},
            {QSerialPort::ParityError, kz_result::SerialParity},
            {QSerialPort::FramingError, kz_result::SerialFraming},
            {QSerialPort::BreakConditionError, kz_result::SerialBreakCondition},
            {QSerialPort::WriteError, kz_result::SerialWrite},
            {QSerialPort::ReadError, kz_result::SerialRead},
            {QSerialPort::ResourceError, kz_result::SerialResource},
            {QSerialPort::UnsupportedOperationError, kz_result::SerialUnsupportedOperation},
            {QSerialPort::UnknownError, kz_result::SerialUnknown},
            {QSerialPort::TimeoutError, kz_result::SerialTimeout},
            {QSerialPort::NotOpenError, kz_result::SerialNotOpen}};
        QSet<QByteArray> names;
        for (const auto &p : serial) {
            // Each Serial result constant equals the QSerialPort enum value, so a port error can
            // be passed on as a result code unchanged.
            QCOMPARE(p.second, p.first);
            const QByteArray n = kz_result::name(p.first, kz_result::Channel::Uart);
            QVERIFY2(n.startsWith("Serial"), n.constData());
            names.insert(n);
        }
        // The set has one entry per port error only when no two errors share a name.
        QCOMPARE(names.size(), serial.size());
        // Value 2 is PermissionError on the port and FileNotFound in storage; the channel alone
        // picks which name comes back.
        QCOMPARE(kz_result::name(2, kz_result::Channel::Uart), "SerialPermission");
        QCOMPARE(kz_result::name(2, kz_result::Channel::Usb), "FileNotFound");
        // Codes beyond the port's values keep their one name on the UART too.
        QCOMPARE(kz_result::name(kz_result::Timeout, kz_result::Channel::Uart), "Timeout");
        QCOMPARE(kz_result::name(kz_result::NoDevice, kz_result::Channel::Uart), "NoDevice");
    }

    void namesAreUnique()
    {
        // Every named value in a range wider than any code's: no name twice.
        QHash<QByteArray, int> seen;
        // Uses the default channel only, over -1000..5000, which covers the largest listed storage
        // code, 1167; "Unnamed" gaps are skipped.
        for (int code = -1000; code <= 5000; ++code) {
            const QByteArray n = kz_result::name(code);
            if (n == "Unnamed")
                continue;
            // On a clash the message gives the name, the code that first had it and the current
            // code.
            QVERIFY2(!seen.contains(n),
                     qPrintable(QStringLiteral("%1 for %2 and %3")
                                    .arg(QString::fromLatin1(n))
                                    .arg(seen.value(n))
                                    .arg(code)));
            seen.insert(n, code);
        }
        // 4 and -5 fall in gaps between named values and get the fallback.
        QCOMPARE(kz_result::name(4), "Unnamed");
        QCOMPARE(kz_result::name(-5), "Unnamed");
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_common_result)
#include "tst_common_result.moc"
