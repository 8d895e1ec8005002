#ifndef KZ_FORMAT_FLASH_FS_H
#define KZ_FORMAT_FLASH_FS_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include "kz_file_head.h"
#include "kz_flash_head.h"
#include "kz_package_format_common.h"

// One entry of the file trees of a flash image.
struct DirEntry
{
    static constexpr quint8 KIND_FILE = 1; // a file with its data
    static constexpr quint8 KIND_DIRECTORY = 2; // a directory built from its head

    quint8 kind = 0;
    QString name;
    qint32 reserved1 = 0;
    qint32 length = 0; // size of the data given when the entry was made
    qint32 flags = 0; // directories: the head's last-entry flag
    quint8 reservedByte = 0;
    qint32 reserved2 = 0;
    QByteArray data;
    QVector<DirEntry> children;
};

// First-generation flash image, and the interface of every flash image class.
class kz_format_flash_fs : public KZ_PACKAGE_FORMAT_COMMON
{
    Q_OBJECT
public:
    typedef QPair<QString, QString> ConfigPair;

    explicit kz_format_flash_fs(QObject *parent = nullptr);
    ~kz_format_flash_fs() override;

    // Virtual operations of the image interface, in slot order after those
    // of KZ_PACKAGE_FORMAT_COMMON.
    QByteArray &getBinaryData() override;
    virtual int setUbootFiles(QVector<DirEntry> files);
    virtual int setAppFiles(QVector<DirEntry> files);
    virtual int setResFiles(QVector<DirEntry> files);
    virtual int setToneFiles(QVector<DirEntry> files);
    virtual int setExApiFiles(QVector<DirEntry> files);
    virtual QVector<DirEntry> &getUbootFiles();
    virtual QVector<DirEntry> &getUnpackedUbootFiles();
    virtual int setYkpConfigData(QByteArray data);
    virtual void setConfigChipName(QString name);
    virtual void setVid(QString vid);
    virtual void setPid(QString pid);
    virtual void setTopAreaReserved(bool reserved);
    virtual bool isTopAreaReserved();
    virtual int setChipKey(quint16 key);
    virtual void setAuxParams(qint32 value, quint64 words);
    virtual void setScrambleEnabled(bool enabled);
    virtual void setWritePartFiles(bool enabled);
    virtual void setFlashSize(qint32 size);
    virtual void setFlashSizeGiven(bool given);
    virtual int parseConfigFile(QString path, QByteArray &sysCfg);
    virtual int setConfigItem(QString item, QString value, QByteArray &sysCfg);
    virtual QByteArray getDecodedImage();
    virtual void setAppEncrypt(bool enabled);
    virtual qint32 getBtifAddress();
    virtual qint32 getBtifLength();
    virtual qint32 getVmConfigSize();
    virtual qint32 getVmConfigAddress();
    virtual qint32 getVmAddress();
    virtual qint32 getVmLength();
    virtual qint32 getFlashSize();
    virtual qint32 getBurnerConfigSize();
    virtual QVector<QByteArray> getHeadList();
    virtual QString getConfigChipName();
    virtual QString getVid();
    virtual QString getPid();
    virtual QString getErrorText();
    virtual qint32 getFormatGeneration();
    virtual void setChipCode(qint32 code);
    virtual void setAreaAlign(qint32 align);
    virtual void setErrorText(QString text);
    virtual void setType40Seen(bool seen);
    virtual quint32 *getAreaTable(); // 16 pairs of 32-bit values
    virtual QVector<FileHead> getFileHeads();
    virtual qint32 getTopReserve64K();
    virtual qint32 getTopReserve4K();
    virtual void setTopReserve64K(quint8 count);
    virtual void setTopReserve4K(quint8 count);
    virtual int getYkpConfigItems(QStringList names, QHash<QString, QByteArray> &out);
    virtual qint32 getUbootAddress();
    virtual QByteArray getYkpConfigFileData();
    virtual QVector<FileHead> getReservedAreaHeads();
    virtual QHash<QString, QByteArray> getReservedAreaMap();
    virtual QString getUbootChipName();
    virtual void setUbootChipName(QString name);

    // Static operations.
    static int getFlashHeadInfo(const QByteArray &file, quint8 *out, quint32 outSize);
    static QSharedPointer<kz_format_flash_fs> createFormat(const QByteArray &file);
    static int detectOptRecordType(QVector<FileItem> items);

    // Reader results not covered by the slots above.
    QVector<DirEntry> getAppFiles() const { return m_appFiles; }
    QVector<DirEntry> getResFiles() const { return m_resFiles; }
    QVector<DirEntry> getToneFiles() const { return m_toneFiles; }
    QByteArray getYkpConfigData() const { return m_qbaYkpConfig; }
    QList<ConfigPair> getConfigPairs() const { return m_configPairs; }
    bool isAppEncrypt() const { return m_bAppEncrypt; }
    bool isScrambleEnabled() const { return m_bScramble; }
    bool isWritePartFiles() const { return m_bWritePartFiles; }

public slots:
    // Builds an image (first-generation builder).
    int package() override;
    // Reads a first-generation image: 0 when it reads, -1 otherwise.
    int unpackage(QByteArray m_qbaBinaryData) override;

protected:
    // Reader steps, in the order unpackage runs them.
    int readHeadTable(QVector<FileHead> &heads, QMap<QString, QByteArray> &entries);
    int readPdcRecord(const QByteArray &record);
    int readVidRecord(const QByteArray &record);
    int readPidRecord(const QByteArray &record);
    // A 32-byte record whose text starts with `prefix`: the rest of the text
    // goes to `value` and the record to the decoded image; else clears `value`.
    int readPrefixedRecord(const QByteArray &record, const char *prefix, QString &value);
    int readYkpConfig(const QByteArray &config);
    int readAppArea(const QByteArray &area, const QString &entryName);
    int readReservedConfig(const QByteArray &record);
    int readToneFile(const QByteArray &record);
    int readResDirectory(const QByteArray &record);
    int readResFile(const QByteArray &record);
    int addFileItem(const FileHead &head, const QByteArray &data);
    int addDirEntry(QVector<DirEntry> &list, const QByteArray &data, const FileHead &head,
                    bool withData, const QVector<DirEntry> &children = QVector<DirEntry>());
    static QString configValueText(const QByteArray &value);
    // Appends 0xFF bytes to the decoded image up to offset, capped at the image size.
    void padDecodedImage(quint32 offset);

    QVector<DirEntry> m_appFiles;
    QVector<DirEntry> m_resFiles;
    QVector<DirEntry> m_toneFiles;
    QVector<DirEntry> m_exApiFiles;
    QByteArray m_qbaYkpConfig;
    QList<ConfigPair> m_configPairs;
    QByteArray m_qbaBinaryData;
    QByteArray m_qbaDecodedImage;
    bool m_bAppEncrypt = true;
    qint32 m_i32BtifAddress = 0;
    qint32 m_i32BtifLength = 0;
    qint32 m_i32VmConfigAddress = 0;
    qint32 m_i32VmConfigSize = 0;
    qint32 m_i32VmAddress = 0;
    qint32 m_i32VmLength = 0;
    qint32 m_i32FlashSize = 0;
    quint16 m_u16BurnerConfigSize = 0;
    QString m_qsConfigChipName;
    QString m_qsVid;
    QString m_qsPid;
    QVector<QByteArray> m_headList;
    bool m_bTopAreaReserved = true;
    qint32 m_auxParams[3] = {0, 0, 0};
    bool m_bScramble = true;
    bool m_bWritePartFiles = false;
    qint32 m_i32ChipCode = 0;
    QString m_qsErrorText;
    bool m_bType40Seen = false;
    quint32 m_areaTable[32] = {};
    QVector<FileHead> m_fileHeads;
    quint8 m_u8TopReserve64K = 0;
    quint8 m_u8TopReserve4K = 0;
    qint32 m_i32UbootAddress = 0;
    QHash<QString, QByteArray> m_reservedAreaMap;
    QVector<FileHead> m_reservedAreaHeads;
    QString m_qsUbootChipName;
    QVector<DirEntry> m_ubootFiles;
    QVector<DirEntry> m_unpackedUbootFiles;
};

#endif // KZ_FORMAT_FLASH_FS_H
