#ifndef USB_SIM_FIXTURE_H
#define USB_SIM_FIXTURE_H

#include "kz_sim_usb_chip.h"

#include <QByteArray>
#include <QDir>
#include <QtEndian>
#include <QtTest>

#include <cstdlib>
#include <memory>

// A fresh simulation directory (short, under /tmp) with KZ_SIM_DIR pointing at
// it, and one simulated chip on drive E.
class UsbSim
{
public:
    explicit UsbSim(const kz_sim_usb_chip::Options &options = kz_sim_usb_chip::Options(),
                    char letter = 'E')
    {
        char pattern[] = "/tmp/kzu.XXXXXX";
        m_dir = QString::fromLocal8Bit(mkdtemp(pattern));
        qputenv("KZ_SIM_DIR", m_dir.toLocal8Bit());
        chip.reset(new kz_sim_usb_chip(m_dir, letter, options));
        m_started = chip->start();
    }
    ~UsbSim()
    {
        chip.reset();
        QDir(m_dir).removeRecursively();
        qunsetenv("KZ_SIM_DIR");
    }
    bool started() const { return m_started; }
    const QString &dir() const { return m_dir; }
    // The socket of drive letter's volume: the name texts show it by.
    QString volume(char letter = 'E') const
    {
        return m_dir + QStringLiteral("/usb/") + QLatin1Char(letter);
    }

    // Transfers of one command (opcode.sub) in the chip's log.
    std::vector<kz_sim_usb_chip::LogEntry> transfers(uint8_t opcode, uint8_t sub) const
    {
        std::vector<kz_sim_usb_chip::LogEntry> out;
        for (const auto &e : chip->log())
            if (e.operation == 2 && e.cdb[0] == opcode && e.cdb[1] == sub)
                out.push_back(e);
        return out;
    }

    static uint32_t address(const kz_sim_usb_chip::LogEntry &e)
    {
        return qFromBigEndian<quint32>(e.cdb.data() + 2);
    }

    static kz_sim_usb_chip::Options loaderOptions(const char *chipType = "ko48")
    {
        kz_sim_usb_chip::Options o;
        o.chipType = QString::fromLatin1(chipType);
        o.startInLoader = true;
        return o;
    }

    std::unique_ptr<kz_sim_usb_chip> chip;

private:
    QString m_dir;
    bool m_started = false;
};

// Deterministic test data.
inline QByteArray patternData(int size, int seed = 1)
{
    QByteArray data(size, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 16);
    }
    return data;
}

#endif // USB_SIM_FIXTURE_H
