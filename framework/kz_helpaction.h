#ifndef KZ_HELPACTION_H
#define KZ_HELPACTION_H

#include <QAction>
#include <QString>

// Help-menu action that carries the path of its help file.
class KZ_HelpAction : public QAction
{
    Q_OBJECT
public:
    KZ_HelpAction(QString helpFile, QString text, QObject *parent = nullptr);

    const QString &helpFile() const { return m_qsHelpFile; }

signals:
    void triggered(QString qsHelpFile);

private slots:
    void triggeredPrivate();

private:
    QString m_qsHelpFile;
};

#endif // KZ_HELPACTION_H
