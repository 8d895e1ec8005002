#ifndef KZ_SIM_UART_CHIP_H
#define KZ_SIM_UART_CHIP_H

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// A simulated UART chip: serves the master side of a pseudo-terminal whose
// slave is linked as $KZ_SIM_DIR/tty/<name>, and speaks the boot ROM's and
// the download loader's side of the UART boot and flash protocol.
//
// Usage (in a test or a benchmark):
//
//     kz_sim_uart_chip::Options o;              // a ko48 in its boot ROM
//     o.upgradeAddress = 0x1000;
//     kz_sim_uart_chip chip(simDir, "ttySIM0", o); // simDir: the KZ_SIM_DIR path
//     QVERIFY(chip.start());                    // serves on a thread of its own
//     port.openPort(chip.portPath());           // the link's full path
//     chip.injectFault(0x13, kz_sim_uart_chip::Fault::DropAnswer, 2);
//     ... drive the tool ...
//     chip.flash(); chip.counters(); chip.log();
//     chip.stop();                              // also done by the destructor
//
// Every accessor may be called from any thread while the chip runs.
//
// Line: the chip never sets line settings. It reads the host's baud rate from
// the master (TCGETS2) after every read and every few milliseconds while
// idle (a sample counts as "before" the next bytes only when nothing was
// pending). Bytes that arrive while the host's rate differs from the rate the
// chip listens at are noise and are dropped. Bytes read across a change of
// the host's rate count as heard: a pseudo-terminal does not tell when they
// were sent. The host's rate a byte is judged by is the one read when the
// chip read the byte, also when the timing model makes it arrive later. The
// chip's own bytes are garbled when the host's rate differs from the rate the
// chip answers at. Nor does a pseudo-terminal tell when the host would have
// heard the chip's bytes: it keeps them for a host that reads late. So the
// pause before a read's data frame starts once the host has read the
// acknowledgement (nothing left unread on the slave side; after 1 s unread
// the frame goes out anyway), and the chip takes no input until the frame
// is out.
//
// Boot ROM (listens at 9600 baud): looks for a 21-byte boot header anywhere
// in what it hears (byte 0 0x00, the sync pattern, the CRC-16 of bytes 5..14
// in bytes 15..16, the CRC-8/MAXIM of bytes 1..19 in byte 20; little-endian),
// answers the boot answer at 9600 and then receives the loader image of the
// header's length at the header's baud code x 10000. An image whose CRC-16
// matches the header starts: Options::loaderStartDelayMs after its last byte
// the loader sends the boot answer at that same rate and runs. A bad image, or
// an image that stops for Options::noiseFallbackMs, returns to the ROM.
//
// Loader: the commands 0x01..0x20 over a NOR flash model (erase sets 0xFF,
// programming ANDs). Acknowledgement frame: 0xAA 0x55, the CRC-16 of the
// block (big-endian), the 16-byte block (sync echo, code echo, status with
// its low byte first, results). Data units are a value and its complement;
// the read's data frame is CRC, complement, data. Status values: 0 success,
// 0x26 refused (nothing executed; data phases still go out, as zeros),
// 0x10 bad address or length, 0x11 data CRC mismatch, 0x15 unknown command.
// A refused or failed write still takes its data bytes first.
//
// Link key, the chip's rule: a key exchange (0x03), even one it refuses, arms
// the chip; while it is armed and its key is zero, the first command that it
// answers with a valid acknowledgement through a command-and-acknowledgement
// exchange (every command but 0x18 and 0x19) sets the key: bytes 0..1 the CRC-16 of the
// host's 18-byte frame as received in plain, bytes 2..3 the CRC-16 of the
// 20-byte acknowledgement frame as sent, both high byte first. From then on
// the chip descrambles the first 18 bytes of every frame and scrambles every
// acknowledgement, data unit and data frame with that key. A valid frame that
// arrives in plain while the key is set clears the key (the host zeroes its
// own before every key-exchange attempt). Reset (0x02) answers, then returns
// to the ROM with the key cleared and the chip disarmed; a loader that hears
// only noise for Options::noiseFallbackMs also returns to the ROM.
//
// Detach fault (detachAt): at a chosen loader command the chip leaves the
// line, as a cable pulled while it works on the command: the command is
// neither carried out nor answered (bytes already due still go out), the link
// is removed and the master side of the pseudo-terminal is closed, so the
// host's port hangs up. The chip serves no more until stop() and start(),
// which attach it again on a new pseudo-terminal under the same link, in its
// boot ROM (or its loader with Options::startInLoader), flash and chip key
// kept.
class kz_sim_uart_chip
{
public:
    // Timing model, off by default (the chip answers at once, apart from the
    // fixed pauses of the protocol).
    struct Timing
    {
        bool enabled = false;
        // 10 bits per byte, in both directions. A pseudo-terminal hands the
        // host's bytes over at once; the chip takes each as arrived only once
        // its wire time at the host's rate has passed (after the bytes before
        // it), and answers after that. Its own bytes leave at the wire's pace
        // at the rate it answers at, in pieces of about 10 ms.
        bool wireTime = true;
        uint32_t pageEraseUs = 0; // 256-byte page erase, microseconds
        uint32_t sectorEraseUs = 0; // 4 KiB sector erase
        uint32_t blockEraseUs = 0; // 64/128 KiB block erase
        uint32_t programUsPerPage = 0; // programming, per 256 bytes
        uint32_t crcUsPerKiB = 0; // flash CRC computation, per 1024 bytes
    };

    struct Options
    {
        QString chipType = QStringLiteral("ko48");
        bool startInLoader = false; // the loader already runs at loaderBaud
        uint32_t loaderBaud = 100000; // rate of a loader that startInLoader runs
        uint16_t storageType = 0x11; // 0x01 answer bytes 4..5, as reported
        uint32_t flashId = 0x00EF4014; // 0x01 answer bytes 6..9; low byte 0x14: 1 MiB
        uint32_t flashSize = 0; // 0: derived from storage type and id
        uint32_t bufferSize = 4096 + 18; // 0x07 answer
        uint32_t upgradeAddress = 0; // 0x04 answer
        uint16_t chipKey = 0;
        int loaderStartDelayMs = 100; // boot answer after the last loader byte
        int readDataDelayMs = 50; // data frame of 0x19 after the host read its acknowledgement
        int noiseFallbackMs = 1000; // only noise this long: back to the ROM
        int strayBytes = 0; // stray bytes before every answer, data units and data frame
        bool silentRom = false; // the ROM never answers a header
        bool loaderNeverStarts = false; // a received loader never answers
        // The loader's bytes count as heard whatever the host's rate when
        // they are read. The kernel hands the host's bytes to the master side
        // later, from a work queue, so a host that changes its rate right
        // after writing can have changed it before the chip sees them.
        bool loaderAtAnyRate = false;
        Timing timing;
    };

    enum class State { Rom, ReceivingLoader, StartingLoader, Loader };

    // Faults of one command code; each applies to the next `times` commands
    // of that code (times < 0: to all of them).
    enum class Fault {
        DropAnswer, // executed, but the answer (and its data) never goes out
        BadCheckValue, // the acknowledgement's check value is wrong
        WrongEcho, // the acknowledgement echoes another command code
        Refuse, // status 0x26, nothing executed
        WrongCrc, // 0x1a / 0x1b report CRCs that differ from the flash
    };

    struct LogEntry
    {
        enum Kind {
            Header, // a valid boot header (answered or not)
            LoaderLoaded, // the whole image arrived (status 0: CRC good)
            LoaderStarted, // the loader answered and runs
            Command, // a loader command
            BackToRom, // reset, bad image, or noise fallback
        };
        Kind kind = Command;
        uint8_t code = 0; // command code
        uint32_t address = 0; // command bytes 2..5 (Header: load address)
        uint32_t length = 0; // command bytes 6..9 (Header, LoaderLoaded: image length)
        uint16_t status = 0; // status answered
        bool scrambled = false; // the frame came scrambled with the link key
        uint32_t baud = 0; // rate the chip listened at
        uint32_t loaderBaud = 0; // Header: the rate it asks the loader to come at
    };

    struct Counters
    {
        uint64_t headers = 0; // valid boot headers received
        uint64_t loadersReceived = 0; // complete images (any CRC)
        uint64_t loaderStarts = 0;
        uint64_t noiseBytes = 0; // bytes heard at another rate
        uint64_t strayBytesSent = 0;
        std::map<uint8_t, uint64_t> commands; // code -> frames answered or executed
        uint64_t pageErases = 0;
        uint64_t sectorErases = 0;
        uint64_t blockErases = 0;
        uint64_t writeFrames = 0; // 0x18 frames that programmed flash
        uint64_t bytesProgrammed = 0;
        uint64_t resets = 0;
        uint64_t keyDerivations = 0;
        uint64_t bytesReceived = 0; // every byte from the host, heard or noise
        uint64_t bytesSent = 0; // every byte to the host, stray bytes included
        uint64_t crcKiB = 0; // flash CRC work, per computation in 1024-byte steps
        // Time the timing model charged, microseconds: wire time both ways,
        // flash work and the protocol's pauses (0 with the model off).
        uint64_t modelledUs = 0;
        uint64_t commandCount(uint8_t code) const;
    };

    kz_sim_uart_chip(const QString &simDir, const QString &name);
    kz_sim_uart_chip(const QString &simDir, const QString &name, const Options &options);
    ~kz_sim_uart_chip();
    kz_sim_uart_chip(const kz_sim_uart_chip &) = delete;
    kz_sim_uart_chip &operator=(const kz_sim_uart_chip &) = delete;

    // Opens the pseudo-terminal, links its slave as <simDir>/tty/<name> (the
    // link appears when the chip already serves) and starts serving on a
    // thread. False with errorText() on failure.
    bool start();
    // Stops serving, removes the link and closes the pseudo-terminal.
    void stop();
    bool isRunning() const;
    QString errorText() const;
    // <simDir>/tty/<name>: the port name the tool opens.
    QString portPath() const;

    State state() const;
    // Rate the chip listens and answers at in its current state.
    uint32_t listeningBaud() const;
    // The host's rate as the chip reads it now (0 when not running).
    uint32_t hostBaud() const;
    QByteArray linkKey() const; // 4 bytes, zero while the link is plain
    QByteArray loaderImage() const; // the last image received
    uint32_t loaderAddress() const; // its header's load address

    QByteArray flash() const;
    void setFlash(uint32_t address, const QByteArray &data);
    void fillFlash(uint8_t value);
    uint32_t flashSize() const;
    uint16_t chipKey() const;
    uint32_t upgradeAddress() const;

    // Faults and run-time changes of the options.
    void injectFault(uint8_t code, Fault fault, int times = 1);
    void clearFaults();
    void setSilentRom(bool silent);
    void setLoaderNeverStarts(bool never);
    void setStrayBytes(int count);
    void setBufferSize(uint32_t size);
    void setTiming(const Timing &timing);
    // Detaches at the nth command of that code from now on (n >= 1), see
    // above; clearFaults() cancels it.
    void detachAt(uint8_t code, int n);
    // False once a detach fault has taken the chip off the line.
    bool isAttached() const;
    // Waits, at most timeoutMs, until the chip has taken every byte the host
    // has written and has put on the line all it has to say to them so far:
    // nothing unread on its side, nothing due to go out, no loader start
    // pending. A read's data frame that waits for the host to read what came
    // before it is not waited for. True at once off the line or stopped;
    // false on time-out.
    bool waitSettled(int timeoutMs) const;

    Counters counters() const;
    std::vector<LogEntry> log() const;
    // Log entries of loader commands only, in order.
    std::vector<LogEntry> commandLog() const;
    void clearLog();
    void resetCounters();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

#endif // KZ_SIM_UART_CHIP_H
