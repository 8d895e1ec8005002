#ifndef KZ_SIM_USB_CHIP_H
#define KZ_SIM_USB_CHIP_H

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// A simulated USB chip: serves one volume on $KZ_SIM_DIR/usb/<L> over the
// volume socket protocol of the platform layer's simulated backend, and
// answers the vendor SCSI command blocks as a chip's boot ROM and download
// loader do.
//
// Usage (in a test or a benchmark):
//
//     kz_sim_usb_chip::Options o;           // defaults: a ko48 in its boot ROM
//     o.chipType = "zy66";
//     kz_sim_usb_chip chip(simDir, 'E', o);  // simDir: the KZ_SIM_DIR path
//     QVERIFY(chip.start());                 // serves on a thread of its own
//     chip.failCommand(0xFB, 0x04, 2);       // fault injection
//     ... drive the tool ...
//     chip.flash(); chip.counters(); chip.log();
//     chip.stop();                           // also done by the destructor
//
// Every accessor may be called from any thread while the chip runs.
//
// Chip model:
// - Boot ROM (identifies as vendor <chip type>, product "uboot1.00"): accepts
//   the RAM write (FB.06; FB.31 for zy66, data CRC-16 low byte in byte 9,
//   high byte in byte 10), the RAM read FD.07 (for zy66 every reply is XORed
//   with the low bytes of a Park-Miller keystream started afresh from the
//   fixed seed at each command), the start FB.08 and the reset FC.0C. The start
//   is accepted when the RAM from the start address on holds bytes that were
//   all written (with a matching CRC) and all read back since (and, with
//   Options::requiredLoader, begin with that image); it then enters the
//   loader state.
// - Loader: keeps the boot ROM's RAM write, RAM read and start (a second
//   download on one attachment, which still reads "uboot1.00", pushes and
//   starts the loader again); device information FC.0A, CRC chunk size
//   FC.14, flash CRC FC.13, block/sector/page erase FB.00/FB.01/FB.42, flash
//   write FB.04 (data CRC in bytes 9..10 in the byte order of
//   Options::crcHighByteFirst; byte 11 non-zero erases the touched sectors
//   first), flash read FD.05, chip-key read FC.09 (guard value checked) and
//   write FC.12 (for the ko48/ko25/ko78 types only with the two fixed bytes in
//   9..10), flash-data-done FC.17, reset FC.0C. The loader's commands are
//   refused in the boot ROM.
// - Flash is NOR: an erase sets its unit to 0xFF, programming ANDs the data in,
//   so a write without erase shows in the CRC.
// - A 16-bit length field of 0 means 65536 bytes. A data phase whose length
//   differs from the command's length field is refused (status 31).
// - A command the current state does not accept fails with status 31. A RAM or
//   flash write whose data CRC does not match completes with status 0 and
//   writes nothing.
// - Reset answers (reply byte 2: Options::resetStatus), then detaches: the
//   socket and every connection go away, RAM is cleared, flash and key stay;
//   after Options::reattachDelayMs the chip attaches again in its boot ROM.
// - A detach fault (detachAt) takes the chip off the bus at a chosen command,
//   as a cable pulled while the chip works on it: the command is neither
//   carried out nor answered, the socket and every connection go (the host
//   sees 1167), RAM is cleared, flash and key stay. The chip stays detached
//   until plug().
// - Reads and CRCs of a range that starts inside the flash but runs past its
//   end see 0xFF there; a range that starts outside fails with status 31.
class kz_sim_usb_chip
{
public:
    // Timing model, off by default (answers at once).
    struct Timing
    {
        bool enabled = false;
        uint32_t commandLatencyUs = 0; // per transfer, microseconds
        uint32_t busBytesPerSecond = 0; // data-phase bandwidth; 0 = unlimited
        uint32_t pageEraseUs = 0; // 256-byte page erase
        uint32_t sectorEraseUs = 0; // 4 KiB sector erase
        uint32_t blockEraseUs = 0; // 64/128 KiB block erase
        uint32_t programUsPerPage = 0; // programming, per 256 bytes
        uint32_t crcUsPerKiB = 0; // flash CRC computation, per 1024 bytes
    };

    struct Options
    {
        QString chipType = QStringLiteral("ko48"); // zy66, ko48, ko25 or ko78
        bool startInLoader = false; // attach with the loader running
        // Identification overrides (empty: chip type / "uboot1.00" or "loader1.00").
        QByteArray vendorText;
        QByteArray productText;
        uint8_t busType = 7; // 7 = USB
        uint8_t storageDeviceCode = 0x01; // FC.0A reply byte 2
        uint32_t flashId = 0x00C84014; // FC.0A bytes 4..7; low byte 0x14: 1 MiB
        uint32_t unitSize = 0; // FC.0A bytes 8..11 (storage type 2)
        uint32_t flashSize = 0; // 0: derived from device code and id
        uint32_t crcChunkSize = 8192; // FC.14 answer
        bool crcHighByteFirst = true; // byte order of the FB.04 data CRC
        uint16_t chipKey = 0x1234;
        uint16_t keyWord2 = 0x5A5A;
        uint16_t keyWord3 = 0xA5A5;
        bool keyWritable = true; // false: FC.12 answers but keeps the key
        uint32_t keyWriteAnswer = 0; // FC.12 reply bytes 2..5 (big-endian)
        uint8_t resetStatus = 0; // FC.0C reply byte 2
        QByteArray requiredLoader; // non-empty: the start needs this image
        int reattachDelayMs = 300;
        bool keepLog = true; // false: no command log (long benchmarks)
        Timing timing;
    };

    struct LogEntry
    {
        int connection = 0; // connection number, from 1
        uint8_t operation = 0; // 1 identify, 2 transfer
        std::array<uint8_t, 16> cdb {}; // transfer only
        uint8_t direction = 0; // 0 data-out, 1 data-in
        uint32_t length = 0; // host's data length
        int32_t status = 0; // status answered
    };

    struct Counters
    {
        std::map<uint16_t, uint64_t> commands; // (opcode << 8 | sub) -> count
        uint64_t identifies = 0;
        uint64_t bytesToChip = 0; // data-out bytes
        uint64_t bytesFromChip = 0; // data-in bytes
        std::map<uint32_t, uint32_t> sectorErases; // 4 KiB sector address -> erases
        uint64_t resets = 0;
        uint64_t attachments = 0;
        uint64_t connections = 0;
        uint64_t modelledUs = 0; // time the timing model charged, microseconds
        uint64_t commandCount(uint8_t opcode, uint8_t sub) const;
        uint32_t erasesOf(uint32_t sectorAddress) const;
    };

    kz_sim_usb_chip(const QString &simDir, char letter);
    kz_sim_usb_chip(const QString &simDir, char letter, const Options &options);
    ~kz_sim_usb_chip();
    kz_sim_usb_chip(const kz_sim_usb_chip &) = delete;
    kz_sim_usb_chip &operator=(const kz_sim_usb_chip &) = delete;

    // Attaches (the socket appears once it accepts connections) and starts
    // serving on a thread. False with errorText() when the socket cannot be made.
    bool start();
    void stop();
    bool isRunning() const;
    QString errorText() const;
    QString socketPath() const;

    // Detaches (socket and connections go) / attaches again, as a cable would.
    void unplug();
    void plug();
    bool isAttached() const;
    // Waits until the chip is attached; after a reset command has been answered
    // this waits for the re-attachment. False on time-out.
    bool waitAttached(int timeoutMs) const;

    bool loaderRunning() const;
    QByteArray flash() const;
    void setFlash(uint32_t address, const QByteArray &data);
    void fillFlash(uint8_t value);
    uint32_t flashSize() const;
    QByteArray ram(uint32_t address, uint32_t length) const;
    uint16_t chipKey() const;
    void setCrcHighByteFirst(bool highFirst);
    void setTiming(const Timing &timing);

    // Fault injection. A command is named by its opcode and sub-command.
    // Each counted fault applies to the next `times` matching commands.
    void failCommand(uint8_t opcode, uint8_t sub, int times, int32_t status = 31);
    void timeOutCommand(uint8_t opcode, uint8_t sub, int times); // status 121
    // The chip stops answering: 121 only after the request's own time-out,
    // as the host reports a command that the device never completes.
    void hangCommand(uint8_t opcode, uint8_t sub, int times);
    void wrongEcho(uint8_t opcode, uint8_t sub, int times);
    // A data-in command carried out and answered with status 0 but no data
    // (the host sees resid equal to the length).
    void deliverNothing(uint8_t opcode, uint8_t sub, int times);
    void setNotReady(int times); // identify answers 21
    void keepSectorDirty(uint32_t address); // its sector never erases blank
    void dropWrites(int times); // FB.04 / RAM writes: status 0, no data kept
    void corruptRamRead(int times); // flips one byte of a RAM read reply
    // Detaches at the nth matching command from now on (n >= 1), see above.
    void detachAt(uint8_t opcode, uint8_t sub, int n);
    void clearFaults();

    Counters counters() const;
    std::vector<LogEntry> log() const;
    void clearLog();
    void resetCounters();

    // The keystream of the zy66 RAM read, started from the fixed seed.
    static void xorKeystream(uint32_t seed, uint8_t *data, uint32_t length);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

#endif // KZ_SIM_USB_CHIP_H
