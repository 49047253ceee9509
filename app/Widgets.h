// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The control kinds of the panel that Qt has no exact match for, and the window's own settings.
#include <QCheckBox>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QProxyStyle>
#include <QRadioButton>
#include <QSpinBox>
#include <QStringList>
#include <QTabBar>
#include <QTabWidget>
#include <QValidator>
#include <QWidget>

// Window-level settings the form description cannot hold: the outer size including the
// frame, the place on the screen, the look of the controls and the monitor's caret.
void prepareMainWindow(QWidget *form);

// The classic desktop colours every control starts from.
QPalette classicPalette();

// The classic bevelled look, with the notebook's tab row and page area where the layout
// expects them.
class KavelStyle : public QProxyStyle
{
    Q_OBJECT
public:
    KavelStyle();
    QPalette standardPalette() const override;
    QRect subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;

private:
    int labelSpacing(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const;
};

// Takes control characters (CR, LF, NUL, ESC, tabs, ...) out of a text as it enters a field.
// Whatever an edit holds goes to the unit inside a command, where a CR pasted along with the
// text would end the command early and start another.
class PlainTextValidator : public QValidator
{
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;

    static bool isControl(QChar c);
};

// A one-line edit box; typed, pasted or dropped text arrives without control characters.
class PlainLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit PlainLineEdit(QWidget *parent = nullptr);
};

// A number box with arrows that keeps whatever the user typed until it is read: a number past
// either end, or no number at all, is the reader's to judge. Leaving the box shows the value it
// stands for (held within the bounds; no number reads as the minimum).
class LenientSpinBox : public QSpinBox
{
    Q_OBJECT
public:
    explicit LenientSpinBox(QWidget *parent = nullptr);

protected:
    QValidator::State validate(QString &input, int &pos) const override;
    int valueFromText(const QString &text) const override;
};

// A check box that takes a click anywhere on it, not only on its box and caption.
class FullClickCheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit FullClickCheckBox(QWidget *parent = nullptr) : QCheckBox(parent) {}

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// One item of a radio group; like the check box, all of it takes the click.
class FullClickRadioButton : public QRadioButton
{
    Q_OBJECT
public:
    FullClickRadioButton(const QString &text, QWidget *parent) : QRadioButton(text, parent) {}

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// A captioned frame of radio buttons in one column, items top to bottom. Nothing is chosen
// until the user picks an item.
class RadioGroup : public QGroupBox
{
    Q_OBJECT
    Q_PROPERTY(QStringList Items READ Items WRITE setItems)
public:
    explicit RadioGroup(QWidget *parent = nullptr);

    QStringList Items() const;
    void setItems(const QStringList &items);

    int ItemIndex() const;
    // Programmatic choice; -1 clears it. Emits nothing, like every stored state.
    void setItemIndex(int index);

    QRadioButton *item(int index) const;

signals:
    // The user chose another item, or clicked the group's frame. A click on the item that is
    // already chosen changes nothing and says nothing.
    void clicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void arrangeItems();
    void itemClicked(int index);

    QList<QRadioButton *> m_items;
    int m_chosen = -1;
};

// A static text that reports a click on it.
class ClickableLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ClickableLabel(QWidget *parent = nullptr) : QLabel(parent) {}
signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// A vertical progress bar, red on aqua, filling from the bottom; no text, no border.
class VerticalGauge : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int MaxValue READ MaxValue WRITE setMaxValue)
    Q_PROPERTY(int Progress READ Progress WRITE setProgress)
public:
    explicit VerticalGauge(QWidget *parent = nullptr);
    int MaxValue() const { return m_max; }
    // A maximum below the progress takes the progress down with it; negative ones are ignored.
    void setMaxValue(int value);
    int Progress() const { return m_progress; }
    // Values outside 0..MaxValue are ignored.
    void setProgress(int value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_max = 100;
    int m_progress = 0;
};

// A filled figure: a rounded rectangle with a hatched fill and no outline.
class HatchedShape : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QColor BrushColor READ BrushColor WRITE setBrushColor)
public:
    explicit HatchedShape(QWidget *parent = nullptr);
    QColor BrushColor() const { return m_brushColor; }
    void setBrushColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_brushColor = Qt::white;
};

// The notebook's tab row: all tabs in one row of equal width spanning the notebook.
class EqualWidthTabBar : public QTabBar
{
    Q_OBJECT
public:
    explicit EqualWidthTabBar(QWidget *parent = nullptr);

    static constexpr int kTabHeight = 22;

protected:
    QSize tabSizeHint(int index) const override;
    QSize minimumTabSizeHint(int index) const override;
};

// A stack of pages with one tab per page; the tab captions have a font of their own.
class TabbedNotebook : public QTabWidget
{
    Q_OBJECT
    Q_PROPERTY(QFont TabFont READ TabFont WRITE setTabFont)
    Q_PROPERTY(int TabFontPixelSize READ TabFontPixelSize WRITE setTabFontPixelSize)
public:
    explicit TabbedNotebook(QWidget *parent = nullptr);

    QFont TabFont() const;
    void setTabFont(const QFont &font);
    // The form description has no pixel sizes in its fonts, so the tab font's comes apart.
    int TabFontPixelSize() const { return m_tabPixelSize; }
    void setTabFontPixelSize(int pixels);

    // Where the pages' client area starts inside the notebook.
    static constexpr QPoint kPageOrigin{5, 26};
    static constexpr int kPageMargin = 5;
    static constexpr int kPaneTop = 20;

private:
    int m_tabPixelSize = -1;
};
