#ifndef KZ_UART_TEST_RIG_H
#define KZ_UART_TEST_RIG_H

#include "kz_serial_port.h"
#include "kz_sim_uart_chip.h"

#include <QTemporaryDir>

#include <memory>

// A simulated UART chip on a pseudo-terminal under a fresh simulation
// directory, and a link object with short waits (the protocol's counts stay,
// only the milliseconds shrink).
class kz_uart_test_rig
{
public:
    static kz_serial_port::Timing fastTiming()
    {
        kz_serial_port::Timing t;
        t.drainMs = 20;
        t.headerPauseMs = 5;
        t.pollMs = 20;
        t.dataFramePollMs = 20;
        t.withDataWriteWaitMs = 200;
        t.flushWaitMs = 50;
        t.flushSleepMs = 1;
        return t;
    }

    // The loader image every boot test pushes.
    static QByteArray loaderImage()
    {
        QByteArray image(3000, '\0');
        for (int i = 0; i < image.size(); ++i)
            image[i] = char((i * 7 + 3) & 0xFF);
        return image;
    }

    kz_uart_test_rig()
        : dir(QStringLiteral("/tmp/kzu-XXXXXX"))
    {
    }

    // Starts the chip and opens its port at 9600 (or, for a chip whose loader
    // already runs, at the loader's rate).
    bool start(const kz_sim_uart_chip::Options &options)
    {
        if (!dir.isValid())
            return false;
        chip.reset(new kz_sim_uart_chip(dir.path(), QStringLiteral("ttySIM0"), options));
        if (!chip->start())
            return false;
        port.reset(new kz_serial_port);
        port->setTiming(fastTiming());
        port->setBootAnswerWait(30);
        if (paced) {
            kz_sim_uart_chip *peer = chip.get();
            port->setPeerWait([peer] { peer->waitSettled(kPeerWaitMs); });
        }
        if (port->openPort(chip->portPath()) != 0)
            return false;
        if (options.startInLoader)
            return port->setBaudRate(qint32(options.loaderBaud));
        return true;
    }

    // A chip whose loader runs at 100000 baud, the port at that rate.
    bool startLoader(kz_sim_uart_chip::Options options = kz_sim_uart_chip::Options())
    {
        options.startInLoader = true;
        options.loaderBaud = 100000;
        return start(options);
    }

    // Set before start: before each of its waits the link waits (bounded)
    // until the chip has dealt with what it was sent, so that a chip thread
    // slowed by a loaded machine is not taken for a chip that does not answer.
    // For tests of what the link makes of answers, not of their timing.
    bool paced = false;
    static constexpr int kPeerWaitMs = 10000;

    QTemporaryDir dir;
    std::unique_ptr<kz_sim_uart_chip> chip;
    std::unique_ptr<kz_serial_port> port;
};

#endif // KZ_UART_TEST_RIG_H
