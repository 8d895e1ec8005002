// The file intake of the window, without widgets, on first- and
// second-generation images of 1, 4 and 16 MiB.
//
// Without arguments the program is the driver: it writes each image with the
// fixture writers of the tests into a temporary directory and runs itself
// once per image (--image <file>), so that every image is measured in a
// process of its own and the peak memory of one size does not hide that of
// another. In that process the steps of the intake are timed one by one
// (Google Benchmark, 5 repetitions unless --benchmark_repetitions says
// otherwise, in random interleaved order):
//   reference     the whole-file read through KZ_File and zlib's crc32 of it
//   read          the whole-file read through KZ_File
//   checksum      crc16 and crc32 of the checksum text
//   createFormat  the format factory
//   unpackage     the reader of the chosen class
//   chip          the chip's catalogue row by the flash head's chip code, and
//                 the chip key
//   intake        the read, the checksum and kz_file_intake::examine (the
//                 window's file intake without widgets) in a row
// Before the timing, one intake runs with the process's peak resident memory
// reset; the rise of the peak over the memory in use before it is the
// intake's peak memory. The driver's closing summary gives per image the
// medians, each row's ratio to the reference, the peak memory as a multiple
// of the file size and its growth from the previous size (goals: intake at
// most 4 times the reference, peak at most twice the file).

#include "kz_bench.h"
#include "kz_chip_catalogue.h"
#include "kz_constants.h"
#include "kz_file.h"
#include "kz_file_intake.h"
#include "kz_fixture_writer.h"
#include "kz_fixture_writer_gen2.h"
#include "kz_format_flash_fs.h"
#include "kz_util.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSharedPointer>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kMiB = 1024 * 1024;
constexpr int kDefaultRepetitions = 5;
constexpr quint16 kChipKey = 0x2468;
const char kImageFlag[] = "--image";
const char kRowTag[] = "ROW";
const char kMemoryTag[] = "MEMORY";

using W1 = kz_fixture_writer;
using W2 = kz_fixture_writer_gen2;

// ------------------------------------------------------------------ images

// Bytes that look like content: neither constant nor the same per block.
QByteArray content(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 214013u + 2531011u;
        bytes[i] = static_cast<char>(state >> 16);
    }
    return bytes;
}

// First generation: the app record, a resource directory of eight files, the
// reserved configuration and a tone record of two files; the app area is
// padded with 0xFF to the image size.
QByteArray gen1Image(int size)
{
    const int share = size / 20;
    QVector<W1::NamedData> res;
    for (int i = 0; i < 8; ++i)
        res.append({QStringLiteral("res%1.bin").arg(i), content(share, 100 + i)});
    const QVector<W1::NamedData> tone = {{QStringLiteral("ring.mp3"), content(share / 2, 200)},
                                         {QStringLiteral("beep.mp3"), content(share / 2, 201)}};
    W1::Gen1Options o;
    o.chipKey = kChipKey;
    o.chipCode = CHIP_CODE_KO48;
    o.flashSize = static_cast<quint32>(2 * size);
    o.packedConfig = W1::packedRecord("BURNER_CONFIG_SIZE", W1::le32(4096))
        + W1::packedRecord("VM_CONFIG_SIZE", "AUTO");
    o.appArea = W1::appArea({W1::appRecord(QStringLiteral("app"), 0x01, content(7 * share, 1)),
                             W1::directoryRecord(QStringLiteral("res"), res),
                             W1::reservedConfigRecord(
                                 {{QStringLiteral("VMIF"), {static_cast<quint32>(size), 0x10000}}}),
                             W1::directoryRecord(QStringLiteral("tone"), tone)});
    const int rest = size - W1::gen1Image(o).size();
    o.appArea = W1::pad(o.appArea, o.appArea.size() + rest);
    return W1::gen1Image(o);
}

// Second generation: an app list of the app file and a directory of eight
// files, reserved records, a tone area and a resource directory of eight
// files; 0xFF after the app area up to the image size.
QByteArray gen2Image(int size)
{
    const int share = size / 20;
    QVector<W2::Node> lib;
    QVector<W2::Node> res;
    for (int i = 0; i < 8; ++i) {
        lib.append(W2::Node::file(QStringLiteral("lib%1.bin").arg(i), content(share / 2, 300 + i)));
        res.append(W2::Node::file(QStringLiteral("res%1.bin").arg(i), content(share, 400 + i)));
    }
    W2::Image img;
    img.chipKey = kChipKey;
    img.chipCode = CHIP_CODE_KO25;
    img.flashSize = static_cast<quint32>(2 * size);
    img.sysCfg = W2::sysCfgItem("VID", "KZV1") + W2::sysCfgNumber("FLASH_SIZE", img.flashSize);
    img.app = {W2::Node::file(QStringLiteral("app.bin"), content(6 * share, 2)),
               W2::Node::dir(QStringLiteral("lib"), lib)};
    W2::Reserved vm;
    vm.name = QStringLiteral("VM");
    vm.address = static_cast<quint32>(size);
    vm.length = 0x10000;
    img.appReserved = {vm};
    img.tone = {W2::Node::file(QStringLiteral("ring"), content(share, 500))};
    img.res = {W2::Node::dir(QStringLiteral("res"), res)};
    img.amongFileAlign = 12;
    QByteArray image = W2::build(img);
    return image + QByteArray(qMax(0, size - image.size()), '\xFF');
}

// ------------------------------------------------------------------ the intake

struct Checksum
{
    quint16 crc16 = 0;
    quint32 crc32 = 0;
};

Checksum checksum(const QByteArray &file)
{
    return {kz_util::crc16(file), kz_util::crc32(file, kz_const::PROGRAM_CRC32_SEED)};
}

QString g_path;

QByteArray readWhole()
{
    KZ_File file;
    return file.readFile(g_path);
}

// ------------------------------------------------------------------ rows

void reference(benchmark::State &state)
{
    for (auto _ : state) {
        const QByteArray file = readWhole();
        benchmark::DoNotOptimize(
            crc32(0L, reinterpret_cast<const Bytef *>(file.constData()), uInt(file.size())));
    }
}

void read(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(readWhole());
}

const QByteArray &fileBytes()
{
    static const QByteArray bytes = readWhole();
    return bytes;
}

void checksumRow(benchmark::State &state)
{
    const QByteArray &file = fileBytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(checksum(file));
}

void createFormat(benchmark::State &state)
{
    const QByteArray &file = fileBytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(kz_format_flash_fs::createFormat(file));
}

void unpackage(benchmark::State &state)
{
    const QByteArray &file = fileBytes();
    for (auto _ : state) {
        state.PauseTiming();
        QSharedPointer<kz_format_flash_fs> image = kz_format_flash_fs::createFormat(file);
        state.ResumeTiming();
        benchmark::DoNotOptimize(image->unpackage(file));
        state.PauseTiming();
        image.reset();
        state.ResumeTiming();
    }
}

// As the intake takes them: the catalogue row of the flash head's chip code,
// and the chip key of the image object.
void chip(benchmark::State &state)
{
    const QByteArray &file = fileBytes();
    QSharedPointer<kz_format_flash_fs> image = kz_format_flash_fs::createFormat(file);
    image->unpackage(file);
    for (auto _ : state) {
        quint8 info[3] = {0, 0, 0};
        kz_format_flash_fs::getFlashHeadInfo(file, info, sizeof(info));
        benchmark::DoNotOptimize(kz_chip_catalogue::byChipCode(info[0]));
        benchmark::DoNotOptimize(image->getChipKey());
    }
}

void intake(benchmark::State &state)
{
    for (auto _ : state) {
        const QByteArray file = readWhole();
        benchmark::DoNotOptimize(checksum(file));
        benchmark::DoNotOptimize(kz_file_intake::examine(file));
    }
}

// Console output, then one ROW line per row with the median in seconds.
class RowReporter : public benchmark::ConsoleReporter
{
public:
    RowReporter()
        : ConsoleReporter(OO_None)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            double seconds = 0;
            if (kz_bench::medianSeconds(run, &seconds))
                m_medians[run.run_name.function_name] = seconds;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto &row : m_medians)
            std::printf("%s %s %.9f\n", kRowTag, row.first.c_str(), row.second);
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> m_medians;
};

// The measuring process of one image.
int measure(int argc, char **argv)
{
    g_path = QString::fromLocal8Bit(argv[2]);

    // One intake as the window runs it, its results kept to the end, first
    // thing in the process: memory freed before it would be reused unseen.
    const qint64 before = kz_bench::statusKiB("VmRSS");
    const bool reset = kz_bench::resetPeak();
    kz_file_intake::Result check;
    int fileSize = 0;
    {
        const QByteArray file = readWhole();
        const Checksum sum = checksum(file);
        check = kz_file_intake::examine(file);
        fileSize = file.size();
        benchmark::DoNotOptimize(sum);
    }
    const qint64 peak = kz_bench::statusKiB("VmHWM");
    if (check.code != kz_result::Success || !check.chip || check.chipKey != kChipKey) {
        std::fprintf(stderr, "%s: the image does not read (%d)\n", argv[2], check.code);
        return 1;
    }
    std::printf("%s %d %lld %lld %d\n", kMemoryTag, fileSize, static_cast<long long>(before),
                static_cast<long long>(peak), reset ? 1 : 0);

    std::vector<char *> args;
    args.push_back(argv[0]);
    for (int i = 3; i < argc; ++i)
        args.push_back(argv[i]);

    const struct
    {
        const char *name;
        void (*function)(benchmark::State &);
    } rows[] = {{"reference", reference},  {"read", read},
                {"checksum", checksumRow}, {"createFormat", createFormat},
                {"unpackage", unpackage},  {"chip", chip},
                {"intake", intake}};
    for (const auto &row : rows)
        benchmark::RegisterBenchmark(row.name, row.function)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    RowReporter reporter;
    return kz_bench::run(args,
                         {"--benchmark_repetitions=" + std::to_string(kDefaultRepetitions),
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true"},
                         reporter);
}

// ------------------------------------------------------------------ driver

struct Measured
{
    QString image;
    int fileSize = 0;
    qint64 beforeKiB = 0;
    qint64 peakKiB = 0;
    bool peakReset = false;
    std::map<std::string, double> rows;
};

bool runImage(const QString &program, const QString &label, const QString &path,
              const QStringList &flags, Measured &out)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, QStringList {QLatin1String(kImageFlag), path} + flags);
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        std::fprintf(stderr, "%s: the measuring process failed\n", qPrintable(label));
        return false;
    }
    out.image = label;
    std::printf("---- %s\n", qPrintable(label));
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.value(0) == kRowTag && words.size() == 3) {
            out.rows[words[1].toStdString()] = words[2].toDouble();
        } else if (words.value(0) == kMemoryTag && words.size() == 5) {
            out.fileSize = words[1].toInt();
            out.beforeKiB = words[2].toLongLong();
            out.peakKiB = words[3].toLongLong();
            out.peakReset = words[4] == "1";
        } else if (!line.isEmpty()) {
            std::printf("%s\n", line.constData());
        }
    }
    std::fflush(stdout);
    return true;
}

QString timeText(double seconds)
{
    return seconds < 1e-3 ? QStringLiteral("%1 us").arg(seconds * 1e6, 9, 'f', 3)
                          : QStringLiteral("%1 ms").arg(seconds * 1e3, 9, 'f', 3);
}

// Goals: the intake's time at most this many times the reference, its peak
// memory rise at most this many times the file.
constexpr double kIntakeGoal = 4;
constexpr double kPeakGoal = 2;

void printSummary(const std::vector<Measured> &all)
{
    const struct
    {
        const char *row;
        const char *text;
    } rows[] = {{"reference", "reference: read + zlib crc32"},
                {"read", "read through KZ_File"},
                {"checksum", "crc16 + crc32 of the checksum"},
                {"createFormat", "createFormat"},
                {"unpackage", "unpackage"},
                {"chip", "chip code and chip key"},
                {"intake", "intake, all of the above"}};
    std::printf("\nSummary: medians, and each row's time / the reference (goal for the intake: "
                "at most 4)\n");
    const Measured *previous = nullptr;
    for (const Measured &m : all) {
        std::printf("\n%s (%d bytes)\n", qPrintable(m.image), m.fileSize);
        const auto ref = m.rows.find("reference");
        for (const auto &row : rows) {
            const auto found = m.rows.find(row.row);
            if (found == m.rows.end())
                continue;
            std::printf("  %-32s %s", row.text, qPrintable(timeText(found->second)));
            if (ref != m.rows.end() && ref->second > 0) {
                const double ratio = found->second / ref->second;
                if (std::strcmp(row.row, "intake") == 0) {
                    const kz_bench::Judged judged = kz_bench::judge(ratio, kIntakeGoal, true);
                    std::printf(" %8s x   goal \u2264 %.0f: %s", judged.figure.c_str(), kIntakeGoal,
                                judged.met ? "met" : "missed");
                } else {
                    std::printf(" %8.2f x", ratio);
                }
            }
            std::printf("\n");
        }
        // The rise of the peak during one intake, and its growth from the
        // previous size of the same generation (what each further byte costs).
        const double size = m.fileSize > 0 ? m.fileSize : 1;
        const double rise = (m.peakKiB - m.beforeKiB) * 1024.0;
        const kz_bench::Judged peak = kz_bench::judge(rise / size, kPeakGoal, true);
        std::printf("  %-32s %9s x file (whole process %.2f x)", "peak memory of the intake",
                    peak.figure.c_str(), m.peakKiB * 1024.0 / size);
        if (previous
            && previous->image.section(QLatin1Char(' '), 0, 0)
                == m.image.section(QLatin1Char(' '), 0, 0)
            && m.fileSize > previous->fileSize) {
            const double previousRise = (previous->peakKiB - previous->beforeKiB) * 1024.0;
            std::printf(", %.2f x the bytes added since %s",
                        (rise - previousRise) / (m.fileSize - previous->fileSize),
                        qPrintable(previous->image.section(QLatin1Char(' '), 1)));
        }
        if (m.peakReset)
            std::printf("   goal \u2264 %.0f: %s\n", kPeakGoal, peak.met ? "met" : "missed");
        else
            std::printf(" (the peak could not be reset)\n");
        previous = &m;
    }
    std::printf("\nGoal for the peak: at most 2 x file. It includes the file itself and a fixed "
                "part that the first intake of a process touches (code, allocator).\n");
    std::fflush(stdout);
}

int drive(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList flags;
    for (int i = 1; i < argc; ++i)
        flags.append(QString::fromLocal8Bit(argv[i]));
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    std::vector<Measured> all;
    for (int generation : {1, 2}) {
        for (int mib : {1, 4, 16}) {
            const QString label = QStringLiteral("gen%1 %2 MiB").arg(generation).arg(mib);
            const QString path
                = dir.filePath(QStringLiteral("gen%1-%2.bin").arg(generation).arg(mib));
            {
                const QByteArray image
                    = generation == 1 ? gen1Image(mib * kMiB) : gen2Image(mib * kMiB);
                QFile out(path);
                if (!out.open(QIODevice::WriteOnly) || out.write(image) != image.size())
                    return 1;
            }
            Measured m;
            if (!runImage(QCoreApplication::applicationFilePath(), label, path, flags, m))
                return 1;
            all.push_back(m);
        }
    }
    printSummary(all);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], kImageFlag) == 0)
        return measure(argc, argv);
    return drive(argc, argv);
}
