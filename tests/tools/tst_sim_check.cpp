// The simulated chips' check values against the CRC catalogue's check values
// ("123456789"), and the link scrambler as its own inverse.

#include "kz_sim_check.h"

#include <QtTest>

class tst_sim_check : public QObject
{
    Q_OBJECT

private slots:
    void catalogueCheckValues()
    {
        const char check[] = "123456789";
        QCOMPARE(kz_sim_check::crc16(check, 9), uint16_t(0x31C3)); // CRC-16/XMODEM
        QCOMPARE(kz_sim_check::crc8(check, 9), uint8_t(0xA1)); // CRC-8/MAXIM-DOW
        QCOMPARE(kz_sim_check::crc16(check, 0), uint16_t(0));
        QCOMPARE(kz_sim_check::crc8(check, 0), uint8_t(0));
    }

    void linkScrambleIsItsOwnInverse()
    {
        const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
        QByteArray data(40, '\0');
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(i * 7);
        QByteArray scrambled = data;
        kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(scrambled.data()),
                                   size_t(scrambled.size()), key);
        QVERIFY(scrambled != data);
        // The keystream runs on over the 16-byte table: its first 16 bytes
        // do not repeat after 16 data bytes.
        QByteArray zeros(32, '\0');
        kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(zeros.data()), 32, key);
        QVERIFY(zeros.left(16) != zeros.mid(16));
        kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(scrambled.data()),
                                   size_t(scrambled.size()), key);
        QCOMPARE(scrambled, data);
    }
};

QTEST_GUILESS_MAIN(tst_sim_check)
#include "tst_sim_check.moc"
