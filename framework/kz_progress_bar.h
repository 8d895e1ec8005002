#ifndef KZ_PROGRESS_BAR_H
#define KZ_PROGRESS_BAR_H

#include <QProgressBar>
#include <QString>

class QLabel;
class QResizeEvent;

// Progress bar (0..100) with a text label laid over it and three colour states
// applied by style sheets: normal (cyan), success (green) and failure (red),
// each in a centred or a right-aligned variant.
class KZ_PROGRESS_BAR : public QProgressBar
{
    Q_OBJECT
public:
    // Applies styleSheet; the bar is centred when the sheet is one of the
    // centred green, red, blue or cyan sheets, right-aligned otherwise.
    KZ_PROGRESS_BAR(QString styleSheet, QWidget *parent = nullptr);
    // Centred green sheet.
    explicit KZ_PROGRESS_BAR(QWidget *parent = nullptr);

    static const QString yellowRightStyle;
    static const QString yellowCenterStyle;
    static const QString redRightStyle;
    static const QString redCenterStyle;
    static const QString cyanRightStyle;
    static const QString cyanCenterStyle;
    static const QString greenRightStyle;
    static const QString greenCenterStyle;
    static const QString blueRightStyle;
    static const QString blueCenterStyle;

    bool isCentered() const { return m_bCentered; }
    // Text of the label laid over the bar.
    QString labelText() const;

    void setNormalStyle();
    void setSuccessStyle();
    void setFailStyle();

public slots:
    void setProgress(uint u32Progress);
    void setProgress(uint u32Progress, QString qsText);
    void setText(QString qsText);
    void setTextAlignment(Qt::Alignment alignment);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void init();

    bool m_bCentered = true;
    QLabel *m_label = nullptr;
};

#endif // KZ_PROGRESS_BAR_H
