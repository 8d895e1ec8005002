// Replay runner of a fuzz entry point: runs the entry point once on every
// file named on the command line and on every file of every folder named
// (in name order). The sanitizer build registers one such runner per entry
// point as a test, on its seed corpus; no clang is needed.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    QStringList files;
    for (int i = 1; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(path).isDir()) {
            for (const QFileInfo &f : QDir(path).entryInfoList(QDir::Files, QDir::Name))
                files.append(f.filePath());
        } else {
            files.append(path);
        }
    }
    if (files.isEmpty()) {
        fprintf(stderr, "usage: %s FILE-OR-FOLDER...: no input files found\n", argv[0]);
        return 1;
    }
    for (const QString &path : qAsConst(files)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            fprintf(stderr, "cannot read %s\n", qPrintable(path));
            return 1;
        }
        const QByteArray data = file.readAll();
        fprintf(stderr, "%s (%d bytes)\n", qPrintable(path), data.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.constData()),
                               static_cast<size_t>(data.size()));
    }
    fprintf(stderr, "%d inputs run\n", files.size());
    return 0;
}
