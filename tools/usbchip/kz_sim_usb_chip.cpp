#include "kz_sim_usb_chip.h"

#include "kz_constants.h"
#include "kz_sim_check.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int32_t kStatusNotReady = 21;
constexpr int32_t kStatusNotFunctioning = 31;
constexpr int32_t kStatusTimeout = 121;
constexpr int32_t kStatusNotConnected = 1167; // what the host sees of a detach

constexpr uint8_t kOpRead = 0xFD;
constexpr uint8_t kOpWrite = 0xFB;
constexpr uint8_t kOpControl = 0xFC;

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kMaxFlash = 64u * 1024 * 1024;
constexpr uint32_t kRamPage = 4096;

// The chip-key words go out scrambled with the key-word key, low byte first.
void scrambleKeyWord(uint16_t word, uint8_t *low, uint8_t *high)
{
    uint8_t pair[2] = {uint8_t(word), uint8_t(word >> 8)};
    kz_sim_check::linkScramble(pair, 2, kz_const::USB_CHIP_KEY_WORD_KEY);
    *low = pair[0];
    *high = pair[1];
}

// 16-bit length field: 0 stands for 65536.
uint32_t length16(const uint8_t *cdb)
{
    const uint32_t v = (uint32_t(cdb[6]) << 8) | cdb[7];
    return v ? v : 65536u;
}

bool readExact(int fd, void *buffer, size_t length)
{
    auto *p = static_cast<uint8_t *>(buffer);
    while (length) {
        const ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool writeExact(int fd, const void *buffer, size_t length)
{
    auto *p = static_cast<const uint8_t *>(buffer);
    while (length) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

void appendLe32(QByteArray &out, uint32_t v)
{
    uint8_t b[4];
    qToLittleEndian<quint32>(v, b);
    out.append(reinterpret_cast<const char *>(b), 4);
}

uint32_t storageTypeOf(uint8_t code)
{
    switch (code) {
    case 0x10:
    case 0x11:
    case 0x12:
        return 2;
    case 0x16:
        return 3;
    case 0x17:
        return 4;
    default:
        return code;
    }
}

} // namespace

uint64_t kz_sim_usb_chip::Counters::commandCount(uint8_t opcode, uint8_t sub) const
{
    const auto it = commands.find(uint16_t((opcode << 8) | sub));
    return it == commands.end() ? 0 : it->second;
}

uint32_t kz_sim_usb_chip::Counters::erasesOf(uint32_t sectorAddress) const
{
    const auto it = sectorErases.find(sectorAddress & ~(kSectorSize - 1));
    return it == sectorErases.end() ? 0 : it->second;
}

struct kz_sim_usb_chip::Impl
{
    struct RamPage
    {
        std::array<uint8_t, kRamPage> data {};
        std::bitset<kRamPage> written;
        std::bitset<kRamPage> readBack;
    };

    struct CommandFaults
    {
        int fail = 0;
        int32_t failStatus = kStatusNotFunctioning;
        int timeout = 0;
        int hang = 0;
        int wrongEcho = 0;
        int noData = 0; // data-in: status 0, nothing delivered
    };

    struct Reply
    {
        int32_t status = 0;
        QByteArray data;
        bool resetAfter = false;
        bool detachNow = false; // off the bus instead of an answer
        bool hang = false; // answered only after the request's own time-out
        uint64_t delayUs = 0;
    };

    struct Connection
    {
        int fd;
        int id;
    };

    QString simDir;
    char letter;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    Options options;
    bool loader = false;
    std::vector<uint8_t> flash;
    std::unordered_map<uint32_t, RamPage> ram;
    uint16_t key = 0;
    QByteArray identVendor;
    QByteArray identProduct;

    std::map<uint16_t, CommandFaults> faults;
    int notReady = 0;
    int dropWrites = 0;
    int corruptRam = 0;
    std::vector<uint32_t> dirtySectors;
    uint16_t detachCommand = 0;
    int detachCountdown = 0; // 0: no detach fault

    Counters counters;
    std::vector<LogEntry> log;

    // Requests from other threads to the serving thread.
    bool attached = false;
    bool wantDetach = false;
    bool wantAttach = false;
    bool stopRequested = false;
    QString error;

    std::thread thread;
    std::atomic<bool> running {false};
    int wake[2] = {-1, -1};
    int listenFd = -1;
    std::vector<Connection> connections;
    int nextConnectionId = 1;
    int tempCounter = 0;
    bool reattachPending = false;
    std::chrono::steady_clock::time_point reattachAt;

    QString path() const { return simDir + QStringLiteral("/usb/") + QChar(letter); }

    bool isZy66() const { return options.chipType == QLatin1String("zy66"); }

    uint32_t blockSize() const
    {
        return storageTypeOf(options.storageDeviceCode) == 4 ? 131072u : 65536u;
    }

    uint32_t derivedFlashSize() const
    {
        if (options.flashSize)
            return std::min(options.flashSize, kMaxFlash);
        const uint32_t type = storageTypeOf(options.storageDeviceCode);
        uint64_t size = 0;
        if (type == 2)
            size = uint64_t(options.flashId) * options.unitSize;
        else if (type == 5 || type == 6)
            size = options.flashId;
        else if ((options.flashId & 0xFF) >= 0x10 && (options.flashId & 0xFF) < 32)
            size = uint64_t(1) << (options.flashId & 0xFF);
        if (size == 0 || size > kMaxFlash)
            size = 1024 * 1024;
        return uint32_t(size);
    }

    void poke() const
    {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
    }

    // --- attachment (serving thread only) ---------------------------------

    bool attach()
    {
        QDir().mkpath(simDir + QStringLiteral("/usb"));
        const QString temp = QStringLiteral("%1/.usb%2-%3-%4.sock")
                                 .arg(simDir)
                                 .arg(QChar(letter))
                                 .arg(::getpid())
                                 .arg(++tempCounter);
        const QByteArray tempPath = QFile::encodeName(temp);
        const QByteArray finalPath = QFile::encodeName(path());
        sockaddr_un addr {};
        if (size_t(tempPath.size()) >= sizeof(addr.sun_path)
            || size_t(finalPath.size()) >= sizeof(addr.sun_path)) {
            std::lock_guard<std::mutex> lock(m);
            error = QStringLiteral("socket path too long: %1").arg(path());
            return false;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::lock_guard<std::mutex> lock(m);
            error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, tempPath.constData(), size_t(tempPath.size()));
        ::unlink(tempPath.constData());
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0
            || ::listen(fd, 16) != 0
            || ::rename(tempPath.constData(), finalPath.constData()) != 0) {
            const QString why = QString::fromLocal8Bit(strerror(errno));
            ::close(fd);
            ::unlink(tempPath.constData());
            std::lock_guard<std::mutex> lock(m);
            error = QStringLiteral("cannot serve %1: %2").arg(path(), why);
            return false;
        }
        listenFd = fd;
        std::lock_guard<std::mutex> lock(m);
        identVendor = options.vendorText.isEmpty() ? options.chipType.toLatin1().left(8)
                                                   : options.vendorText.left(8);
        identProduct = !options.productText.isEmpty()
            ? options.productText.left(16)
            : QByteArray(loader ? "loader1.00" : "uboot1.00");
        attached = true;
        ++counters.attachments;
        cv.notify_all();
        return true;
    }

    // Goes off the bus: the socket and every connection close; RAM is lost.
    void detach()
    {
        if (listenFd >= 0) {
            ::unlink(QFile::encodeName(path()).constData());
            ::close(listenFd);
            listenFd = -1;
        }
        for (const Connection &c : connections)
            ::close(c.fd);
        connections.clear();
        std::lock_guard<std::mutex> lock(m);
        attached = false;
        loader = false;
        ram.clear();
        cv.notify_all();
    }

    // --- RAM -----------------------------------------------------------------

    void ramWrite(uint32_t address, const uint8_t *data, uint32_t length)
    {
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t a = address + i;
            RamPage &p = ram[a / kRamPage];
            p.data[a % kRamPage] = data[i];
            p.written.set(a % kRamPage);
            p.readBack.reset(a % kRamPage);
        }
    }

    void ramRead(uint32_t address, uint8_t *out, uint32_t length)
    {
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t a = address + i;
            auto it = ram.find(a / kRamPage);
            if (it == ram.end()) {
                out[i] = 0;
                continue;
            }
            out[i] = it->second.data[a % kRamPage];
            if (it->second.written.test(a % kRamPage))
                it->second.readBack.set(a % kRamPage);
        }
    }

    bool loaderAcceptable(uint32_t address) const
    {
        QByteArray image;
        for (uint32_t a = address;; ++a) {
            auto it = ram.find(a / kRamPage);
            if (it == ram.end() || !it->second.written.test(a % kRamPage))
                break;
            if (!it->second.readBack.test(a % kRamPage))
                return false;
            image.append(char(it->second.data[a % kRamPage]));
            if (a == 0xFFFFFFFFu)
                break;
        }
        if (image.isEmpty())
            return false;
        if (!options.requiredLoader.isEmpty())
            return image.startsWith(options.requiredLoader);
        return true;
    }

    // --- flash ---------------------------------------------------------------

    void eraseRange(uint32_t address, uint32_t size)
    {
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(address) + size, flash.size()));
        for (uint32_t a = address; a < end; ++a)
            flash[a] = 0xFF;
        for (uint32_t s = address & ~(kSectorSize - 1); s < end; s += kSectorSize) {
            ++counters.sectorErases[s];
            for (uint32_t dirty : dirtySectors)
                if (dirty == s)
                    flash[s] = 0x00;
        }
    }

    QByteArray flashRange(uint32_t address, uint32_t length) const
    {
        QByteArray out(int(length), char(0xFF));
        const uint64_t end = std::min<uint64_t>(uint64_t(address) + length, flash.size());
        if (address < end)
            memcpy(out.data(), flash.data() + address, size_t(end - address));
        return out;
    }

    // --- one transfer ----------------------------------------------------------

    Reply process(const uint8_t *cdb, uint8_t direction, uint32_t hostLength,
                  const QByteArray &dataOut)
    {
        Reply r;
        const uint8_t op = cdb[0];
        const uint8_t sub = cdb[1];
        const uint16_t id = uint16_t((op << 8) | sub);
        ++counters.commands[id];
        counters.bytesToChip += uint64_t(dataOut.size());

        if (detachCountdown > 0 && id == detachCommand && --detachCountdown == 0) {
            r.detachNow = true;
            r.status = kStatusNotConnected;
            attached = false; // going off the bus, the command unanswered
            cv.notify_all();
            return r;
        }

        auto fit = faults.find(id);
        if (fit != faults.end()) {
            CommandFaults &f = fit->second;
            if (f.timeout > 0) {
                --f.timeout;
                r.status = kStatusTimeout;
                return r;
            }
            if (f.hang > 0) {
                --f.hang;
                r.status = kStatusTimeout;
                r.hang = true;
                return r;
            }
            if (f.fail > 0) {
                --f.fail;
                r.status = f.failStatus;
                return r;
            }
        }

        const bool replyType
            = (op == kOpControl) || (op == kOpWrite && sub != 0x04 && sub != 0x06 && sub != 0x31);
        if (replyType && (direction != 1 || hostLength < 16)) {
            r.status = kStatusNotFunctioning;
            return r;
        }
        uint8_t reply[16] = {};
        reply[0] = op;
        reply[1] = sub;
        const uint32_t address = qFromBigEndian<quint32>(cdb + 2);
        const Timing &t = options.timing;
        bool handled = false;

        // The boot ROM's RAM commands stay with the started loader, so a host
        // that still sees "uboot1.00" can push and start the loader again.
        {
            const uint8_t ramWriteSub = isZy66() ? 0x31 : 0x06;
            if (op == kOpWrite && sub == ramWriteSub) {
                const uint32_t len = length16(cdb);
                if (direction != 0 || uint32_t(dataOut.size()) != len) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                const auto *p = reinterpret_cast<const uint8_t *>(dataOut.constData());
                const uint16_t expected = uint16_t(cdb[9] | (cdb[10] << 8));
                if (dropWrites > 0)
                    --dropWrites;
                else if (kz_sim_check::crc16(p, len) == expected)
                    ramWrite(address, p, len);
                return r;
            }
            if (op == kOpRead && sub == 0x07) {
                const uint32_t len = length16(cdb);
                if (direction != 1 || hostLength != len) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                r.data.resize(int(len));
                auto *p = reinterpret_cast<uint8_t *>(r.data.data());
                ramRead(address, p, len);
                if (isZy66())
                    xorKeystream(kz_const::ZY66_RAM_KEYSTREAM_SEED, p, len);
                if (corruptRam > 0 && len > 0) {
                    --corruptRam;
                    p[len / 2] ^= 0x5A;
                }
                return r;
            }
            if (op == kOpWrite && sub == 0x08) {
                if (!loaderAcceptable(address)) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                loader = true;
                handled = true;
            }
        }
        if (loader && !handled) {
            switch (id) {
            case 0xFC0A:
                reply[2] = options.storageDeviceCode;
                qToLittleEndian<quint32>(options.flashId, reply + 4);
                qToLittleEndian<quint32>(options.unitSize, reply + 8);
                handled = true;
                break;
            case 0xFC14:
                qToBigEndian<quint32>(options.crcChunkSize, reply + 2);
                handled = true;
                break;
            case 0xFC13: {
                const uint32_t len = length16(cdb);
                if (address >= flash.size()) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                const QByteArray range = flashRange(address, len);
                const uint16_t crc = kz_sim_check::crc16(
                    reinterpret_cast<const uint8_t *>(range.constData()), size_t(range.size()));
                reply[2] = uint8_t(crc >> 8);
                reply[3] = uint8_t(crc);
                r.delayUs += uint64_t(t.crcUsPerKiB) * len / 1024;
                handled = true;
                break;
            }
            case 0xFB00:
            case 0xFB01:
            case 0xFB42: {
                const uint32_t unit = sub == 0x00 ? blockSize()
                    : sub == 0x01                 ? kSectorSize
                                                  : kPageSize;
                if (address >= flash.size()) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                eraseRange(address & ~(unit - 1), unit);
                r.delayUs += sub == 0x00 ? t.blockEraseUs
                    : sub == 0x01        ? t.sectorEraseUs
                                         : t.pageEraseUs;
                handled = true;
                break;
            }
            case 0xFB04: {
                const uint32_t len = length16(cdb);
                if (direction != 0 || uint32_t(dataOut.size()) != len
                    || uint64_t(address) + len > flash.size()) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                const auto *p = reinterpret_cast<const uint8_t *>(dataOut.constData());
                const uint16_t crc = kz_sim_check::crc16(p, len);
                const uint16_t sent = options.crcHighByteFirst ? uint16_t((cdb[9] << 8) | cdb[10])
                                                               : uint16_t(cdb[9] | (cdb[10] << 8));
                if (dropWrites > 0) {
                    --dropWrites;
                } else if (crc == sent) {
                    if (cdb[11])
                        eraseRange(address & ~(kSectorSize - 1),
                                   ((address + len + kSectorSize - 1) & ~(kSectorSize - 1))
                                       - (address & ~(kSectorSize - 1)));
                    for (uint32_t i = 0; i < len; ++i)
                        flash[address + i] &= p[i];
                }
                r.delayUs += uint64_t(t.programUsPerPage) * ((len + kPageSize - 1) / kPageSize);
                return r;
            }
            case 0xFD05: {
                const uint32_t len = length16(cdb);
                if (direction != 1 || hostLength != len || address >= flash.size()) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                r.data = flashRange(address, len);
                return r;
            }
            case 0xFC09: {
                if (((cdb[2] << 8) | cdb[3]) != kz_const::USB_CHIP_KEY_GUARD) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                const uint16_t words[3] = {key, options.keyWord2, options.keyWord3};
                for (int i = 0; i < 3; ++i)
                    scrambleKeyWord(words[i], &reply[7 + 2 * i], &reply[6 + 2 * i]);
                handled = true;
                break;
            }
            case 0xFC12: {
                if (!isZy66()
                    && (cdb[9] != kz_const::TQ98_KEY_WRITE_BYTES[0]
                        || cdb[10] != kz_const::TQ98_KEY_WRITE_BYTES[1])) {
                    r.status = kStatusNotFunctioning;
                    return r;
                }
                if (options.keyWritable)
                    key = uint16_t((cdb[4] << 8) | cdb[5]);
                qToBigEndian<quint32>(options.keyWriteAnswer, reply + 2);
                handled = true;
                break;
            }
            case 0xFC17:
                handled = true;
                break;
            default:
                break;
            }
        }
        if (!handled && id == 0xFC0C) {
            reply[2] = options.resetStatus;
            r.resetAfter = true;
            attached = false; // going off the bus once the answer is out
            cv.notify_all();
            ++counters.resets;
            handled = true;
        }
        if (!handled) {
            r.status = kStatusNotFunctioning;
            return r;
        }
        if (fit != faults.end() && fit->second.wrongEcho > 0) {
            --fit->second.wrongEcho;
            reply[1] ^= 0xFF;
        }
        r.data = QByteArray(reinterpret_cast<const char *>(reply), 16);
        return r;
    }

    uint64_t busDelayUs(uint64_t bytes) const
    {
        const Timing &t = options.timing;
        uint64_t us = t.commandLatencyUs;
        if (t.busBytesPerSecond)
            us += bytes * 1000000ull / t.busBytesPerSecond;
        return us;
    }

    // Serves one request; false when the connection is to be closed.
    // *resetAfter: a reset was answered; *detachNow: the chip leaves the bus
    // without an answer.
    bool serve(Connection &c, bool *resetAfter, bool *detachNow)
    {
        uint8_t op = 0;
        if (!readExact(c.fd, &op, 1))
            return false;
        if (op == 1) {
            QByteArray out;
            int32_t status = 0;
            {
                std::lock_guard<std::mutex> lock(m);
                ++counters.identifies;
                if (notReady > 0) {
                    --notReady;
                    status = kStatusNotReady;
                }
                LogEntry e;
                e.connection = c.id;
                e.operation = 1;
                e.status = status;
                if (options.keepLog)
                    log.push_back(e);
                appendLe32(out, uint32_t(status));
                if (status == 0) {
                    out.append(char(options.busType));
                    out.append(char(identVendor.size()));
                    out.append(identVendor);
                    out.append(char(identProduct.size()));
                    out.append(identProduct);
                }
            }
            return writeExact(c.fd, out.constData(), size_t(out.size()));
        }
        if (op != 2)
            return false;
        uint8_t head[16 + 1 + 4 + 4];
        if (!readExact(c.fd, head, sizeof(head)))
            return false;
        const uint8_t *cdb = head;
        const uint8_t direction = head[16];
        const uint32_t length = qFromLittleEndian<quint32>(head + 17);
        if (length > 16u * 1024 * 1024)
            return false;
        QByteArray dataOut;
        if (direction == 0 && length) {
            dataOut.resize(int(length));
            if (!readExact(c.fd, dataOut.data(), length))
                return false;
        }
        Reply r;
        bool timed = false;
        {
            std::lock_guard<std::mutex> lock(m);
            r = process(cdb, direction, length, dataOut);
            if (r.status != 0)
                r.data.clear();
            if (direction == 1 && r.data.size() > int(length))
                r.data.truncate(int(length));
            auto fit = faults.find(uint16_t((cdb[0] << 8) | cdb[1]));
            if (direction == 1 && r.status == 0 && fit != faults.end() && fit->second.noData > 0) {
                --fit->second.noData;
                r.data.clear();
            }
            counters.bytesFromChip += uint64_t(r.data.size());
            LogEntry e;
            e.connection = c.id;
            e.operation = 2;
            memcpy(e.cdb.data(), cdb, 16);
            e.direction = direction;
            e.length = length;
            e.status = r.status;
            if (options.keepLog)
                log.push_back(e);
            if (r.detachNow) {
                *detachNow = true;
                return true;
            }
            timed = options.timing.enabled;
            if (timed) {
                r.delayUs += busDelayUs(uint64_t(dataOut.size()) + uint64_t(r.data.size()));
                counters.modelledUs += r.delayUs;
            }
        }
        if (r.hang) // the host gives up on the command after its time-out
            r.delayUs = uint64_t(qFromLittleEndian<quint32>(head + 21)) * 1000000u;
        if ((timed || r.hang) && r.delayUs)
            std::this_thread::sleep_for(std::chrono::microseconds(r.delayUs));
        QByteArray out;
        appendLe32(out, uint32_t(r.status));
        appendLe32(out,
                   r.status == 0 ? uint32_t(direction == 1 ? r.data.size() : dataOut.size()) : 0u);
        if (r.status == 0 && direction == 1)
            out.append(r.data);
        *resetAfter = r.resetAfter;
        return writeExact(c.fd, out.constData(), size_t(out.size()));
    }

    void run()
    {
        for (;;) {
            bool doDetach = false;
            bool doAttach = false;
            {
                std::lock_guard<std::mutex> lock(m);
                if (stopRequested)
                    break;
                doDetach = wantDetach;
                doAttach = wantAttach;
                wantDetach = wantAttach = false;
            }
            if (doDetach) {
                reattachPending = false;
                detach();
            }
            if (doAttach && listenFd < 0) {
                reattachPending = false;
                attach();
            }
            if (reattachPending && std::chrono::steady_clock::now() >= reattachAt) {
                reattachPending = false;
                attach();
            }

            std::vector<pollfd> fds;
            fds.push_back({wake[0], POLLIN, 0});
            if (listenFd >= 0)
                fds.push_back({listenFd, POLLIN, 0});
            for (const Connection &c : connections)
                fds.push_back({c.fd, POLLIN, 0});
            int timeoutMs = -1;
            if (reattachPending) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    reattachAt - std::chrono::steady_clock::now());
                timeoutMs = int(std::max<int64_t>(0, left.count()) + 1);
            }
            const int n = ::poll(fds.data(), nfds_t(fds.size()), timeoutMs);
            if (n < 0 && errno != EINTR)
                break;
            if (n <= 0)
                continue;
            size_t i = 0;
            if (fds[i++].revents) {
                char buf[64];
                [[maybe_unused]] ssize_t got = ::read(wake[0], buf, sizeof(buf));
            }
            if (listenFd >= 0 && fds[i++].revents & POLLIN) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    connections.push_back({fd, nextConnectionId++});
                    std::lock_guard<std::mutex> lock(m);
                    ++counters.connections;
                }
            }
            bool reset = false;
            bool pulled = false;
            const size_t first = i;
            std::vector<int> closed;
            for (size_t k = first; k < fds.size() && !reset && !pulled; ++k) {
                if (!fds[k].revents)
                    continue;
                Connection &c = connections[k - first];
                bool resetAfter = false;
                if (!serve(c, &resetAfter, &pulled))
                    closed.push_back(c.fd);
                reset = resetAfter;
            }
            for (int fd : closed) {
                ::close(fd);
                for (size_t k = 0; k < connections.size(); ++k)
                    if (connections[k].fd == fd) {
                        connections.erase(connections.begin() + long(k));
                        break;
                    }
            }
            if (pulled) {
                reattachPending = false;
                detach();
                continue;
            }
            if (reset) {
                detach();
                int delay = 0;
                {
                    std::lock_guard<std::mutex> lock(m);
                    delay = options.reattachDelayMs;
                }
                reattachPending = true;
                reattachAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
            }
        }
        detach();
    }
};

kz_sim_usb_chip::kz_sim_usb_chip(const QString &simDir, char letter)
    : kz_sim_usb_chip(simDir, letter, Options())
{
}

kz_sim_usb_chip::kz_sim_usb_chip(const QString &simDir, char letter, const Options &options)
    : d(new Impl)
{
    d->simDir = simDir;
    d->letter = char(QChar(letter).toUpper().toLatin1());
    d->options = options;
    d->loader = options.startInLoader;
    d->key = options.chipKey;
    d->flash.assign(d->derivedFlashSize(), 0xFF);
}

kz_sim_usb_chip::~kz_sim_usb_chip()
{
    stop();
}

bool kz_sim_usb_chip::start()
{
    if (d->running)
        return true;
    if (d->letter < 'A' || d->letter > 'Z') {
        d->error = QStringLiteral("drive letter must be A..Z");
        return false;
    }
    if (::pipe2(d->wake, O_CLOEXEC) != 0) {
        d->error = QStringLiteral("pipe failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(d->m);
        d->stopRequested = false;
        d->loader = d->options.startInLoader;
    }
    if (!d->attach()) {
        ::close(d->wake[0]);
        ::close(d->wake[1]);
        d->wake[0] = d->wake[1] = -1;
        return false;
    }
    d->running = true;
    d->thread = std::thread([this] { d->run(); });
    return true;
}

void kz_sim_usb_chip::stop()
{
    if (!d->running)
        return;
    {
        std::lock_guard<std::mutex> lock(d->m);
        d->stopRequested = true;
    }
    d->poke();
    d->thread.join();
    ::close(d->wake[0]);
    ::close(d->wake[1]);
    d->wake[0] = d->wake[1] = -1;
    d->running = false;
}

bool kz_sim_usb_chip::isRunning() const
{
    return d->running;
}

QString kz_sim_usb_chip::errorText() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->error;
}

QString kz_sim_usb_chip::socketPath() const
{
    return d->path();
}

void kz_sim_usb_chip::unplug()
{
    if (!d->running)
        return;
    std::unique_lock<std::mutex> lock(d->m);
    d->wantDetach = true;
    d->poke();
    d->cv.wait_for(lock, std::chrono::seconds(5), [this] { return !d->attached; });
}

void kz_sim_usb_chip::plug()
{
    if (!d->running)
        return;
    std::unique_lock<std::mutex> lock(d->m);
    d->wantAttach = true;
    d->poke();
    d->cv.wait_for(lock, std::chrono::seconds(5), [this] { return d->attached; });
}

bool kz_sim_usb_chip::isAttached() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->attached;
}

bool kz_sim_usb_chip::waitAttached(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->m);
    return d->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return d->attached; });
}

bool kz_sim_usb_chip::loaderRunning() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->loader;
}

QByteArray kz_sim_usb_chip::flash() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return QByteArray(reinterpret_cast<const char *>(d->flash.data()), int(d->flash.size()));
}

void kz_sim_usb_chip::setFlash(uint32_t address, const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(d->m);
    for (int i = 0; i < data.size() && uint64_t(address) + uint32_t(i) < d->flash.size(); ++i)
        d->flash[address + uint32_t(i)] = uint8_t(data[i]);
}

void kz_sim_usb_chip::fillFlash(uint8_t value)
{
    std::lock_guard<std::mutex> lock(d->m);
    std::fill(d->flash.begin(), d->flash.end(), value);
}

uint32_t kz_sim_usb_chip::flashSize() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return uint32_t(d->flash.size());
}

QByteArray kz_sim_usb_chip::ram(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lock(d->m);
    QByteArray out(int(length), 0);
    for (uint32_t i = 0; i < length; ++i) {
        auto it = d->ram.find((address + i) / kRamPage);
        if (it != d->ram.end())
            out[int(i)] = char(it->second.data[(address + i) % kRamPage]);
    }
    return out;
}

uint16_t kz_sim_usb_chip::chipKey() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->key;
}

void kz_sim_usb_chip::setCrcHighByteFirst(bool highFirst)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->options.crcHighByteFirst = highFirst;
}

void kz_sim_usb_chip::setTiming(const Timing &timing)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->options.timing = timing;
}

void kz_sim_usb_chip::failCommand(uint8_t opcode, uint8_t sub, int times, int32_t status)
{
    std::lock_guard<std::mutex> lock(d->m);
    auto &f = d->faults[uint16_t((opcode << 8) | sub)];
    f.fail = times;
    f.failStatus = status;
}

void kz_sim_usb_chip::hangCommand(uint8_t opcode, uint8_t sub, int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults[uint16_t((opcode << 8) | sub)].hang = times;
}

void kz_sim_usb_chip::timeOutCommand(uint8_t opcode, uint8_t sub, int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults[uint16_t((opcode << 8) | sub)].timeout = times;
}

void kz_sim_usb_chip::wrongEcho(uint8_t opcode, uint8_t sub, int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults[uint16_t((opcode << 8) | sub)].wrongEcho = times;
}

void kz_sim_usb_chip::deliverNothing(uint8_t opcode, uint8_t sub, int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults[uint16_t((opcode << 8) | sub)].noData = times;
}

void kz_sim_usb_chip::setNotReady(int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->notReady = times;
}

void kz_sim_usb_chip::keepSectorDirty(uint32_t address)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->dirtySectors.push_back(address & ~(kSectorSize - 1));
}

void kz_sim_usb_chip::dropWrites(int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->dropWrites = times;
}

void kz_sim_usb_chip::corruptRamRead(int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->corruptRam = times;
}

void kz_sim_usb_chip::detachAt(uint8_t opcode, uint8_t sub, int n)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->detachCommand = uint16_t((opcode << 8) | sub);
    d->detachCountdown = std::max(0, n);
}

void kz_sim_usb_chip::clearFaults()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults.clear();
    d->detachCountdown = 0;
    d->notReady = d->dropWrites = d->corruptRam = 0;
    d->dirtySectors.clear();
}

kz_sim_usb_chip::Counters kz_sim_usb_chip::counters() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->counters;
}

std::vector<kz_sim_usb_chip::LogEntry> kz_sim_usb_chip::log() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->log;
}

void kz_sim_usb_chip::clearLog()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->log.clear();
}

void kz_sim_usb_chip::resetCounters()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->counters = Counters();
}

void kz_sim_usb_chip::xorKeystream(uint32_t seed, uint8_t *data, uint32_t length)
{
    // Park-Miller minimal standard generator, Schrage's decomposition.
    int32_t state = int32_t(seed & 0x7FFFFFFF);
    for (uint32_t i = 0; i < length; ++i) {
        const int32_t hi = state / 127773;
        const int32_t lo = state % 127773;
        state = 16807 * lo - 2836 * hi;
        if (state < 0)
            state += 2147483647;
        data[i] ^= uint8_t(state);
    }
}
