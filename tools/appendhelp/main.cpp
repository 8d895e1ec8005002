// kz_append_help: writes a copy of an executable that carries the files of a
// folder as its help package. The framework window of that copy unpacks them
// and offers them in its help menu. The input executable is never changed.
//
// The copy is the executable, the compressed package (a KZ_PACKAGE_ZIP with
// the items "/help/<path relative to the folder>"), the 32-byte trailer and
// 32 zero bytes, so that the trailer begins 64 bytes before the end.

#include "kz_package_trailer.h"
#include "kz_package_zip.h"
#include "kz_trust.h"
#include "kz_util.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

namespace {

int fail(const QString &message)
{
    fprintf(stderr, "kz_append_help: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kz_append_help"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes <output>: a copy of <executable> that carries every file below <folder> as a "
        "help document (\"/help/<relative path>\")."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("executable"),
                                 QStringLiteral("The built executable (left unchanged)."));
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("Folder of the help documents."));
    parser.addPositionalArgument(QStringLiteral("output"),
                                 QStringLiteral("The executable to write (a new file)."));
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 3)
        return fail(QStringLiteral("expected <executable> <folder> <output> (see --help)"));
    const QString inputPath = args.at(0);
    const QString folderPath = args.at(1);
    const QString outputPath = args.at(2);

    const QFileInfo input(inputPath);
    const QFileInfo output(outputPath);
    if (output.exists() && output.canonicalFilePath() == input.canonicalFilePath())
        return fail(QStringLiteral("the output must not be the input executable"));

    QFile inputFile(inputPath);
    if (!inputFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(inputPath, inputFile.errorString()));
    const QByteArray image = inputFile.readAll();
    inputFile.close();
    // The reader looks for the trailer before a certificate table.
    if (kz_trust::getExeSignAddress(image, nullptr, nullptr) == 0)
        return fail(QStringLiteral("%1 carries a certificate table; add the help package "
                                   "before signing")
                        .arg(inputPath));

    if (!QFileInfo(folderPath).isDir())
        return fail(QStringLiteral("%1 is not a folder").arg(folderPath));
    const QDir folder(QFileInfo(folderPath).absoluteFilePath());
    QStringList files;
    QDirIterator it(folder.path(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(folder.relativeFilePath(it.next()));
    files.sort();
    if (files.isEmpty())
        return fail(QStringLiteral("%1 holds no files").arg(folderPath));

    KZ_PACKAGE_ZIP zip;
    for (const QString &relative : qAsConst(files)) {
        QFile file(folder.filePath(relative));
        if (!file.open(QIODevice::ReadOnly))
            return fail(
                QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        zip.setFileItem(0, QStringLiteral("/help/") + relative, file.readAll(), 0, false);
    }
    if (zip.package() != 0)
        return fail(zip.getErrorMessage());

    const QByteArray package = qCompress(zip.getBinaryData());
    // Any seed reads back; one taken from the package keeps the output
    // reproducible.
    const quint16 seed = kz_util::crc16(package);

    QSaveFile out(outputPath);
    if (!out.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write %1: %2").arg(outputPath, out.errorString()));
    out.write(image);
    out.write(package);
    out.write(kz_package_trailer::make(package, seed));
    out.write(QByteArray(kz_package_trailer::END_DISTANCE - kz_package_trailer::SIZE, '\0'));
    if (!out.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(outputPath, out.errorString()));
    QFile::setPermissions(outputPath, input.permissions());
    printf("%s: %d help files\n", qPrintable(outputPath), int(files.size()));
    return 0;
}
