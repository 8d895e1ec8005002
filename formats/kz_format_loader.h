#ifndef KZ_FORMAT_LOADER_H
#define KZ_FORMAT_LOADER_H

#include <QByteArray>
#include <QMap>
#include <QString>

#include "kz_common.h"

// Reader of the loader container: a 32-byte head, a table of 32-byte entries
// and their data (loader image, information entry, named data).
class kz_format_loader : public kz_common
{
public:
    static constexpr quint16 MAX_VERSION = 3;

    kz_format_loader();

    // 0 read; kz_result::FutureVersion the container is newer than supported;
    // InvalidArgument any other fault.
    int unpackage(const QByteArray &data);
    // Reads an information entry: 0 or InvalidArgument.
    int parseInfo(const QByteArray &info);
    QByteArray &getLoader();

    qint64 getBuildTime() const { return m_i64BuildTime; }
    QString getVersionText() const { return m_qsVersion; }
    QByteArray getInfoData() const { return m_qbaInfo; }
    bool getLoaderFlag() const { return m_bLoaderFlag; }
    QMap<QString, QByteArray> getNamedData() const { return m_namedData; }
    quint8 getFormatVersion() const { return m_u8FormatVersion; }

private:
    qint64 m_i64BuildTime = 0;
    QString m_qsVersion;
    QByteArray m_qbaInfo;
    QByteArray m_qbaLoader;
    bool m_bLoaderFlag = false;
    QMap<QString, QByteArray> m_namedData;
    quint8 m_u8FormatVersion = 0;
};

#endif // KZ_FORMAT_LOADER_H
