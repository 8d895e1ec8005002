#ifndef KZ_PACKAGE_FORMAT_COMMON_H
#define KZ_PACKAGE_FORMAT_COMMON_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>
#include <cstdint>

#include "kz_common.h"

// One file of a package, as held in the item list of a format object.
struct FileItem
{
    quint32 offset = 0; // data offset the item had in its package
    quint32 length = 0; // data length from the package head
    quint8 type = 0; // kind of the item; 0xFF is never replaced in place
    qint32 value = 0;
    QString name;
    QByteArray data;
    // Not used by any operation; kept zero and empty.
    qint32 reserved1 = 0;
    qint32 reserved2 = 0;
    QString reservedText;
};

// The 64-byte tail record carrying the chip key block and the chip name.
struct TailInfo
{
    static constexpr int SIZE = 64;
    static constexpr int KIND_TAG_OFFSET = 34;
    static constexpr int CHIP_NAME_OFFSET = 48;
    static const quint8 KIND_TAG[6];

    quint8 bytes[SIZE];
};

// Base of every package format object: file items, tail record, chip key,
// and the scrambling of package contents under a 16-bit key.
class KZ_PACKAGE_FORMAT_COMMON : public QObject, public kz_common
{
    Q_OBJECT
public:
    explicit KZ_PACKAGE_FORMAT_COMMON(QObject *parent = nullptr);
    ~KZ_PACKAGE_FORMAT_COMMON() override;

    virtual int setFileItem(const FileItem &item, bool atFront);
    virtual QByteArray &getBinaryData();
    virtual int package();
    virtual int unpackage(QByteArray m_qbaBinaryData);

    int setFileItem(quint8 type, QString name, QByteArray data, qint32 value, bool atFront);

    quint16 getChipKey();
    int setChipKey(quint16 key);
    QString getChipName();
    QVector<FileItem> getFileItems();

    bool hasTailInfo(const QByteArray &data);
    int makeTailInfo(quint32 seed);
    // The current tail record (filled by hasTailInfo or makeTailInfo).
    QByteArray getTailInfo() const;

    // Address mode when address != -1, record-chain mode when address == -1.
    int decrypt(quint16 key, quint8 *data, quint32 length, qint32 address, bool restartAtZero,
                bool chainOnly);
    int encrypt(quint16 key, quint8 *data, quint32 length, qint32 address, bool restartAtZero,
                bool chainOnly);

signals:
    void sendOutputMessage(QString qsMessage);

public slots:
    void sendOutputLineMessage(QString qsMessage);

protected:
    QString m_qsChipName;
    TailInfo m_tailInfo;
    QVector<FileItem> m_fileItems;
    quint16 m_u16ChipKey = 0xFFFF;

private:
    QByteArray m_qbaNotSupported;
    static void scrambleAddressMode(quint16 key, quint8 *data, quint32 length, quint32 address);
    int chainWalk(quint16 key, quint8 *data, quint32 length, bool restartAtZero, bool chainOnly,
                  bool encode);
};

#endif // KZ_PACKAGE_FORMAT_COMMON_H
