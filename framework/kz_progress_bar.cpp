/*
 * Holds the colour style sheets and a QProgressBar subclass that keeps a QLabel over its whole
 * area for free text. The constructor records whether the chosen sheet is centred. The three state
 * setters reuse that choice, so a bar built right-aligned keeps the right-aligned cyan, green or
 * red sheet when its state changes. The range is fixed at 0..100 on construction.
 */
#include "kz_progress_bar.h"

#include <QLabel>
#include <QResizeEvent>

// The sheets are kept exactly as written, runs of four spaces included.
const QString KZ_PROGRESS_BAR::yellowRightStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: yellow;} QProgressBar{    text-align: right;    "
    "color: black;    margin-right: 10ex;}");
const QString KZ_PROGRESS_BAR::yellowCenterStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: yellow;} QProgressBar{    text-align: center;    "
    "color: black;}");
const QString KZ_PROGRESS_BAR::redRightStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: red;} QProgressBar{    text-align: right;    "
    "color: red;    margin-right: 10ex;}");
const QString KZ_PROGRESS_BAR::redCenterStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: red;} QProgressBar{    text-align: center;    "
    "color: black;}");
const QString KZ_PROGRESS_BAR::cyanRightStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: cyan;} QProgressBar{    text-align: right;    "
    "color: black;    margin-right: 10ex;}");
const QString KZ_PROGRESS_BAR::cyanCenterStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: cyan;} QProgressBar{    text-align: center;    "
    "color: black;}");
const QString KZ_PROGRESS_BAR::greenRightStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: green;} QProgressBar{    text-align: right;    "
    "color: black;    margin-right: 10ex;}");
const QString KZ_PROGRESS_BAR::greenCenterStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: green;} QProgressBar{    text-align: center;    "
    "color: black;}");
const QString KZ_PROGRESS_BAR::blueRightStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: blue;} QProgressBar{    text-align: right;    "
    "color: black;    margin-right: 10ex;}");
const QString KZ_PROGRESS_BAR::blueCenterStyle = QStringLiteral(
    "QProgressBar::chunk{    background-color: blue;} QProgressBar{    text-align: center;    "
    "color: black;}");

KZ_PROGRESS_BAR::KZ_PROGRESS_BAR(QString styleSheet, QWidget *parent)
    : QProgressBar(parent)
{
    setStyleSheet(styleSheet);
    // Compared text for text, so only these exact strings count as centred; any other sheet, even
    // one differing only in spacing, makes the state setters pick the right-aligned variants.
    m_bCentered = styleSheet == greenCenterStyle || styleSheet == redCenterStyle
        || styleSheet == blueCenterStyle || styleSheet == cyanCenterStyle;
    init();
}

KZ_PROGRESS_BAR::KZ_PROGRESS_BAR(QWidget *parent)
    : QProgressBar(parent)
{
    setStyleSheet(greenCenterStyle);
    // Known to be centred without comparing, since the sheet is fixed here.
    m_bCentered = true;
    init();
}

void KZ_PROGRESS_BAR::init()
{
    // Runs after the sheet is set; every bar starts empty on a 0..100 range.
    setMaximum(100);
    setValue(0);
    m_label = new QLabel(this);
    // The label covers the bar's size at construction; resizeEvent keeps it matching afterwards.
    m_label->setGeometry(0, 0, width(), height());
}

QString KZ_PROGRESS_BAR::labelText() const
{
    return m_label->text();
}

void KZ_PROGRESS_BAR::setNormalStyle()
{
    setStyleSheet(m_bCentered ? cyanCenterStyle : cyanRightStyle);
}

void KZ_PROGRESS_BAR::setSuccessStyle()
{
    setStyleSheet(m_bCentered ? greenCenterStyle : greenRightStyle);
}

void KZ_PROGRESS_BAR::setFailStyle()
{
    setStyleSheet(m_bCentered ? redCenterStyle : redRightStyle);
}

void KZ_PROGRESS_BAR::setProgress(uint u32Progress)
{
    // A percentage above 100 lies outside the range set in init; QProgressBar ignores such a value
    // and keeps the previous one.
    setValue(static_cast<int>(u32Progress));
}

void KZ_PROGRESS_BAR::setProgress(uint u32Progress, QString qsText)
{
    setValue(static_cast<int>(u32Progress));
    // An empty text leaves the label unchanged, so updates without text keep the last message;
    // only setText can clear it.
    if (!qsText.isEmpty())
        m_label->setText(qsText);
}

void KZ_PROGRESS_BAR::setText(QString qsText)
{
    m_label->setText(qsText);
}

void KZ_PROGRESS_BAR::setTextAlignment(Qt::Alignment alignment)
{
    m_label->setAlignment(alignment);
}

void KZ_PROGRESS_BAR::resizeEvent(QResizeEvent *event)
{
    QProgressBar::resizeEvent(event);
    // Only the size changes; the label keeps its 0,0 position from init and keeps covering the
    // whole bar.
    m_label->resize(event->size());
}
