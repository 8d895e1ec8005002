// The chip catalogue against the chip tables of the file intake and the two
// download controllers: one row per chip type, found by name, flash-head
// chip code or older-format chip name. The chips whose disks the Linux
// backend opens for commands, and that the shipped udev rule matches, are
// the catalogue's.

#include "kz_chip_catalogue.h"
#include "kz_linux_storage.h"
#include "kz_usb_scsi_common.h"
#include "kz_usbdeviceko25.h"
#include "kz_usbdeviceko48.h"
#include "kz_usbdeviceko78.h"
#include "kz_usbdevicezy66.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

// Checks every catalogue row against fixed expected values, the lookups against rows that do not
// exist, and the shipped udev rule against the table.
class tst_app_chip_catalogue : public QObject
{
    Q_OBJECT

private slots:
    void rows_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("chipCode");
        QTest::addColumn<QString>("usbLoader");
        QTest::addColumn<QString>("serialLoader");
        QTest::addColumn<quint32>("ramAddress");
        QTest::addColumn<bool>("eraseDualBackup");
        QTest::addColumn<QString>("deviceClass");

        // zy66 has no flash-head chip code, so the byChipCode check below is skipped for it.
        QTest::newRow("zy66") << "zy66" << int(kz_chip_catalogue::NoChipCode) << "zy66loader.enc"
                              << "zy66Serialloader.enc" << quint32(0xF02000) << false
                              << "KZ_usbDeviceZy66";
        QTest::newRow("ko48") << "ko48" << 14 << "ko48loader.bin"
                              << "ko48Serialloader.enc" << quint32(0x1C02000) << false
                              << "KZ_usbDeviceKo48";
        // ko25 and ko78 are the rows with eraseDualBackup set.
        QTest::newRow("ko25") << "ko25" << 16 << "ko25loader.bin"
                              << "ko25Serialloader.enc" << quint32(0x1C02000) << true
                              << "KZ_usbDeviceKo25";
        QTest::newRow("ko78") << "ko78" << 27 << "ko78loader.bin"
                              << "ko78Serialloader.enc" << quint32(0x102000) << true
                              << "KZ_usbDeviceKo78";
    }

    void rows()
    {
        QFETCH(QString, name);
        QFETCH(int, chipCode);
        QFETCH(QString, usbLoader);
        QFETCH(QString, serialLoader);
        QFETCH(quint32, ramAddress);
        QFETCH(bool, eraseDualBackup);
        QFETCH(QString, deviceClass);

        // byName returns a pointer into the table; the comparison with byChipCode's result
        // compares pointers, so both lookups must return the same row, not a copy.
        const kz_chip_catalogue::Chip *chip = kz_chip_catalogue::byName(name);
        QVERIFY(chip);
        QCOMPARE(chip->name, name);
        QCOMPARE(chip->chipCode, chipCode);
        QCOMPARE(chip->usbLoader, usbLoader);
        QCOMPARE(chip->serialLoader, serialLoader);
        QCOMPARE(chip->usbLoaderAddress, ramAddress);
        QCOMPARE(chip->eraseDualBackup, eraseDualBackup);
        if (chipCode != kz_chip_catalogue::NoChipCode)
            QCOMPARE(kz_chip_catalogue::byChipCode(chipCode), chip);

        // makeUsbDevice hands over a new object with no parent, so the unique_ptr owns it.
        // className names the most derived QObject class, which ties each row to its controller
        // class.
        std::unique_ptr<kz_usb_scsi_common> device(chip->makeUsbDevice());
        QVERIFY(device);
        QCOMPARE(QString::fromLatin1(device->metaObject()->className()), deviceClass);
        QVERIFY(!device->parent());
    }

    void tableOrderAndSerialAddress()
    {
        QStringList names;
        for (const kz_chip_catalogue::Chip &chip : kz_chip_catalogue::chips())
            names << chip.name;
        // The table order is fixed; byVolume without a type scans in this order, and the udev rule
        // lists its vendors in it.
        QCOMPARE(names, QStringList({"zy66", "ko48", "ko25", "ko78"}));
        // One serial loader address serves every row, unlike the per-row USB loader address.
        QCOMPARE(kz_chip_catalogue::SerialLoaderAddress, 0x1000000u);
    }

    void chipIdentificationOnLinux()
    {
        QStringList names;
        for (const kz_chip_catalogue::Chip &chip : kz_chip_catalogue::chips()) {
            names << chip.name;
            // Both product texts must identify every chip, and a plain "Flash Disk" identifies
            // none.
            for (const char *product : {"uboot1.00", "loader1.00"})
                QVERIFY2(kz_linux_storage::isChipIdentification(chip.name.toLatin1(), product),
                         qPrintable(chip.name + " " + product));
            QVERIFY(!kz_linux_storage::isChipIdentification(chip.name.toLatin1(), "Flash Disk"));
        }
        QFile rule(QStringLiteral(KZ_UDEV_RULE));
        QVERIFY(rule.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(rule.readAll());
        // Only the first vendor and model patterns of the rule are taken, split on '|', so adding
        // a row to the table needs the same name, in the same place, in the rule.
        const QRegularExpressionMatch vendors
            = QRegularExpression(QStringLiteral("ATTRS\\{vendor\\}==\"([^\"]*)\"")).match(text);
        const QRegularExpressionMatch models
            = QRegularExpression(QStringLiteral("ATTRS\\{model\\}==\"([^\"]*)\"")).match(text);
        QVERIFY(vendors.hasMatch() && models.hasMatch());
        QCOMPARE(vendors.captured(1).split('|'), names);
        QCOMPARE(models.captured(1).split('|'), (QStringList {"uboot1.00", "loader1.00"}));
    }

    void lookupsMissingRows()
    {
        // Chip type texts are compared case-sensitively.
        QVERIFY(!kz_chip_catalogue::byName("KO48"));
        QVERIFY(!kz_chip_catalogue::byName(QString()));
        // Codes lying between used ones (13 and 15), 0, 0xFF and NoChipCode itself all find no
        // row.
        for (int code : {0, 13, 15, 0xFF, int(kz_chip_catalogue::NoChipCode)})
            QVERIFY2(!kz_chip_catalogue::byChipCode(code), qPrintable(QString::number(code)));
    }

    void olderFormatNames_data()
    {
        QTest::addColumn<QString>("chipName");
        QTest::addColumn<QString>("chip"); // empty: none
        // Older names match on their first four characters, ignoring case: "vu04x" and "ZY66" both
        // give zy66, "ko4" is too short, and ko25 has no older name.
        QTest::newRow("VU04") << "VU04"
                              << "zy66";
        QTest::newRow("vu04 with more") << "vu04x"
                                        << "zy66";
        QTest::newRow("ZY66") << "ZY66"
                              << "zy66";
        QTest::newRow("KO48 with more") << "KO48-A"
                                        << "ko48";
        QTest::newRow("ko25: images only") << "ko25"
                                           << "";
        QTest::newRow("three characters") << "ko4"
                                          << "";
        QTest::newRow("other") << "ab12"
                               << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void olderFormatNames()
    {
        QFETCH(QString, chipName);
        QFETCH(QString, chip);
        const kz_chip_catalogue::Chip *row = kz_chip_catalogue::byOlderName(chipName);
        QCOMPARE(row ? row->name : QString(), chip);
    }

    // Whether a volume is a chip (of a type): the identification text begins
    // with the type; with no type, the first row whose name it contains.
    void volumes_data()
    {
        QTest::addColumn<QString>("identification");
        QTest::addColumn<QString>("chipType");
        QTest::addColumn<QString>("chip");
        QTest::newRow("any, ko48") << "ko48uboot1.00" << QString() << "ko48";
        QTest::newRow("any, contained") << "USB ko78 disk" << QString() << "ko78";
        // Without a type the text is searched for each name in table order, so "ko25 zy66" gives
        // zy66, the earlier row, and the search is case-sensitive.
        QTest::newRow("any, table order") << "ko25 zy66" << QString() << "zy66";
        QTest::newRow("any, none") << "Flash Disk" << QString() << QString();
        QTest::newRow("any, case") << "KO48uboot" << QString() << QString();
        QTest::newRow("type, begins") << "ko48uboot1.00"
                                      << "ko48"
                                      << "ko48";
        // With a type the text must begin with it: "xko48" and "zy66uboot" give no row for ko48.
        QTest::newRow("type, other") << "zy66uboot"
                                     << "ko48" << QString();
        QTest::newRow("type, not at start") << "xko48"
                                            << "ko48" << QString();
        QTest::newRow("type, empty text") << QString() << "ko48" << QString();
    }
    void volumes()
    {
        QFETCH(QString, identification);
        QFETCH(QString, chipType);
        QFETCH(QString, chip);
        // A null result means no chip, compared here as an empty name.
        const kz_chip_catalogue::Chip *row = kz_chip_catalogue::byVolume(identification, chipType);
        QCOMPARE(row ? row->name : QString(), chip);
    }
};

// Only catalogue lookups and the rule file are exercised, so no GUI is started.
QTEST_GUILESS_MAIN(tst_app_chip_catalogue)
#include "tst_app_chip_catalogue.moc"
