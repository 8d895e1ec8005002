#ifndef KZ_ABOUT_H
#define KZ_ABOUT_H

#include <QObject>
#include <QString>
#include <QStringList>

class QWidget;

// The about box.
class KZ_ABOUT : public QObject
{
    Q_OBJECT
public:
    // Shows, one per row, the title, each non-empty line of lines not shown
    // before, "Built on " + buildTime and the maker's line with the current
    // year, then a Close button; runs modally and returns when closed.
    static void about(QWidget *parent, QString title, QStringList lines, QString buildTime);
};

#endif // KZ_ABOUT_H
