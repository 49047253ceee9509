// SPDX-License-Identifier: GPL-3.0-or-later
#include "Widgets.h"

#include "Commands.h"
#include "Fonts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {
// The window's outer size, frame included, and where its frame's corner sits on the screen.
constexpr QSize kOuterSize{623, 450};
constexpr QPoint kOuterPosition{-1, -1};

const QColor kButtonFace{0xC0, 0xC0, 0xC0};
const QColor kButtonShadow{0x80, 0x80, 0x80};
const QColor kButtonHighlight{0xFF, 0xFF, 0xFF};
const QColor kHighlight{0x00, 0x00, 0x80};
const QColor kInfoBack{0xFF, 0xFF, 0xE1};
const QColor kGaugeBack{0x00, 0xFF, 0xFF};
const QColor kGaugeBar{0xFF, 0x00, 0x00};

// Check boxes and radio buttons of the classic desktop: a small box, the caption close by.
constexpr int kIndicatorSize = 12;

// Once the window manager reports its frame, the client area is set so that frame and client
// together take the window's outer size. Only a change of the frame refits; a size the user
// gives the window afterwards stays.
class FrameFitter : public QObject
{
public:
    // The form owns its fitter, so the two go together and m_form stays valid for as long as the
    // filter runs.
    explicit FrameFitter(QWidget *form)
        : QObject(form)
        , m_form(form)
    {
        form->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_form) {
            switch (event->type()) {
            // fit() runs now and again after 50, 200, 600 and 1500 ms, because the frame may still
            // be unknown when the form is shown. Once a frame has been fitted, the later calls
            // find it unchanged and do nothing.
            case QEvent::Show:
                // Some window managers add their frame without moving or resizing the client.
                for (int delay : {50, 200, 600, 1500})
                    QTimer::singleShot(delay, this, [this] { fit(); });
                fit();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                fit();
                break;
            default:
                break;
            }
        }
        // The base class returns false, so the form still receives the events seen here.
        return QObject::eventFilter(watched, event);
    }

private:
    void fit()
    {
        QWindow *window = m_form->windowHandle();
        // There is no window handle until the native window has been created, and so no frame to
        // ask about.
        if (!window || !m_form->isVisible())
            return;
        const QMargins frame = window->frameMargins();
        // All margins zero is taken as a frame not yet reported. A window that stays frameless is
        // therefore never refitted.
        if (frame.isNull() || frame == m_fitted)
            return;
        // Noted before resize() and move(), whose events come back into fit() through the filter.
        // The nested call then sees an equal frame and returns at once.
        m_fitted = frame;
        // With a frame of 4 pixels left, right and below and 24 above, the client becomes 615 by
        // 422.
        const QSize client(kOuterSize.width() - frame.left() - frame.right(),
                           kOuterSize.height() - frame.top() - frame.bottom());
        if (m_form->size() != client)
            m_form->resize(client);
        // For a top-level window pos() and move() count the frame in, so it is the frame's corner
        // that lands there.
        if (m_form->pos() != kOuterPosition)
            m_form->move(kOuterPosition);
    }

    QWidget *m_form;
    // The frame the size was last fitted to; it starts out null, which fit() never accepts as a
    // real frame.
    QMargins m_fitted;
};
} // namespace

// Builds the colours in two passes: first those for every state, then the disabled ones. The order
// matters, because setColor without a group writes to all groups and would wipe out the disabled
// shades.
QPalette classicPalette()
{
    QPalette palette(Qt::black, kButtonFace, kButtonHighlight, kButtonShadow, QColor(0xA0, 0xA0, 0xA0), Qt::black,
                     Qt::white, Qt::white, kButtonFace);
    palette.setColor(QPalette::Midlight, QColor(0xDF, 0xDF, 0xDF));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Button, kButtonFace);
    palette.setColor(QPalette::ButtonText, Qt::black);
    palette.setColor(QPalette::Highlight, kHighlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, kInfoBack);
    palette.setColor(QPalette::ToolTipText, Qt::black);
    palette.setColor(QPalette::AlternateBase, kButtonFace);
    palette.setColor(QPalette::PlaceholderText, kButtonShadow);
    palette.setColor(QPalette::Link, Qt::blue);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, kButtonShadow);
    // A disabled entry field loses its white ground and takes the grey of the window around it.
    palette.setColor(QPalette::Disabled, QPalette::Base, kButtonFace);
    return palette;
}

void prepareMainWindow(QWidget *form)
{
    // The program does this before its window exists; a form built elsewhere (a test) gets it here.
    installFontSubstitutes();
    // A KavelStyle already in place is kept, so preparing a second form does not replace the style
    // of the whole application. The application takes ownership of the new one.
    if (!qobject_cast<KavelStyle *>(QApplication::style()))
        QApplication::setStyle(new KavelStyle);
    form->setPalette(classicPalette());
    applyFontPixelSizes(form);
    adjustStandInFonts(form);

    form->move(kOuterPosition);
    // Called before the form is shown, this lets the fitter catch the Show event that starts its
    // timed retries. The form is its parent, so no pointer needs keeping.
    new FrameFitter(form);
}

// What the overrides below do not settle is left to Qt's built-in Windows style, which the proxy
// owns.
KavelStyle::KavelStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Windows")))
{
}

QPalette KavelStyle::standardPalette() const
{
    return classicPalette();
}

// Places the parts of a TabbedNotebook at fixed offsets from its corner, whatever its caption
// font. For a notebook of 400 by 200 the pane starts at y 20 and is 180 high, and the page area is
// 390 by 169 at (5, 26). Other widgets, and other parts of the notebook, get the base style's
// answer.
QRect KavelStyle::subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const
{
    if (qobject_cast<const TabbedNotebook *>(widget)) {
        const QRect whole = option->rect;
        switch (element) {
        case SE_TabWidgetTabBar:
            return QRect(0, 0, whole.width(), EqualWidthTabBar::kTabHeight);
        case SE_TabWidgetTabPane:
            return QRect(0, TabbedNotebook::kPaneTop, whole.width(), whole.height() - TabbedNotebook::kPaneTop);
        case SE_TabWidgetTabContents: {
            const QPoint origin = TabbedNotebook::kPageOrigin;
            return QRect(origin.x(), origin.y(), whole.width() - origin.x() - TabbedNotebook::kPageMargin,
                         whole.height() - origin.y() - TabbedNotebook::kPageMargin);
        }
        default:
            break;
        }
    }
    return QProxyStyle::subElementRect(element, option, widget);
}

int KavelStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    switch (metric) {
    // The strip by which the tab bar reaches over the pane, taken from the same two constants as
    // the rectangles in subElementRect so that both agree.
    case PM_TabBarBaseOverlap:
        return EqualWidthTabBar::kTabHeight - TabbedNotebook::kPaneTop;
    case PM_TabBarTabShiftVertical:
        return 1;
    case PM_TabBarTabHSpace:
        // Eight captions share the notebook's width; they need the room more than the margins.
        return qobject_cast<const EqualWidthTabBar *>(widget) ? 4 : QProxyStyle::pixelMetric(metric, option, widget);
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight:
        return kIndicatorSize;
    case PM_CheckBoxLabelSpacing:
    case PM_RadioButtonLabelSpacing:
        return labelSpacing(metric, option, widget);
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

// Finds the gap between indicator and caption from the room the button has left. Without a button
// or a caption there is nothing to measure, and the usual gap stands.
int KavelStyle::labelSpacing(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    const int usual = 2;
    const auto *button = qobject_cast<const QAbstractButton *>(widget);
    if (!button || button->text().isEmpty())
        return usual;
    // The boxes were laid out for captions that fill them; the gap after the indicator gives
    // way first, so the caption is read in full.
    Q_UNUSED(metric);
    Q_UNUSED(option);
    const int indicator = kIndicatorSize;
    // A button 80 pixels wide with a 66 pixel caption has 2 left and keeps the usual gap; a 67
    // pixel caption leaves 1. For a wider caption the result is negative and is held at 1, so the
    // text never touches the indicator.
    const int free = button->width() - indicator - button->fontMetrics().horizontalAdvance(button->text());
    return std::clamp(free, 1, usual);
}

int KavelStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                          QStyleHintReturn *returnData) const
{
    switch (hint) {
    case SH_TabBar_ElideMode:
        return Qt::ElideNone;
    case SH_TabBar_Alignment:
        return Qt::AlignLeft;
    // Zero keeps the shortcut letters in captions from being underlined.
    case SH_UnderlineShortcut:
        return 0;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

// Cleans the text instead of refusing it: control characters are taken out in place, the cursor
// moves back by those removed before it, and the answer is always Acceptable. A paste with line
// breaks thus goes in without them.
QValidator::State PlainTextValidator::validate(QString &input, int &pos) const
{
    // The loop counts positions in the old text, so it must compare with the old cursor. In "A",
    // tab, "B", line feed, "C" with the cursor at 4, both removals lie before it and it ends at 2;
    // compared with the shrinking pos, the second would be missed.
    const int before = pos;
    qsizetype kept = 0;
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (isControl(input.at(i))) {
            if (i < before)
                --pos;
            continue;
        }
        // kept never runs ahead of i, so no character is overwritten before it has been read.
        input[kept++] = input.at(i);
    }
    input.truncate(kept);
    return Acceptable;
}

// Covers the Unicode control category, such as tab, line feed and delete; ordinary spaces do not
// belong to it and stay.
bool PlainTextValidator::isControl(QChar c)
{
    return c.category() == QChar::Other_Control;
}

PlainLineEdit::PlainLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
    setValidator(new PlainTextValidator(this));
}

LenientSpinBox::LenientSpinBox(QWidget *parent)
    : QSpinBox(parent)
{
}

// Accepts any text once its control characters are gone, even an empty, unfinished or out-of-range
// number. Making a value of it is left to valueFromText, which passes the range along.
QValidator::State LenientSpinBox::validate(QString &input, int &pos) const
{
    PlainTextValidator().validate(input, pos);
    return QValidator::Acceptable;
}

int LenientSpinBox::valueFromText(const QString &text) const
{
    return Commands::spinValue(text, minimum(), maximum());
}

RadioGroup::RadioGroup(QWidget *parent)
    : QGroupBox(parent)
{
}

QStringList RadioGroup::Items() const
{
    QStringList texts;
    for (const QRadioButton *button : m_items)
        texts.append(button->text());
    return texts;
}

void RadioGroup::setItems(const QStringList &items)
{
    // The old buttons go first, and with them their connections, so no click can arrive with an
    // index from the old list.
    qDeleteAll(m_items);
    m_items.clear();
    m_chosen = -1;
    for (const QString &text : items) {
        auto *button = new FullClickRadioButton(text, this);
        button->setObjectName(QStringLiteral("%1_item%2").arg(objectName()).arg(m_items.size()));
        // The index is captured by value before the button is appended, so it equals the button's
        // place in m_items.
        connect(button, &QRadioButton::clicked, this, [this, index = int(m_items.size())] { itemClicked(index); });
        m_items.append(button);
        // Qt does not show a child added to a parent that is already visible, so a later change of
        // items needs this.
        button->show();
    }
    // Items follow the group in the tab order, top to bottom.
    setFocusProxy(m_items.isEmpty() ? nullptr : m_items.first());
    setFocusPolicy(m_items.isEmpty() ? Qt::NoFocus : Qt::TabFocus);
    arrangeItems();
}

int RadioGroup::ItemIndex() const
{
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i)->isChecked())
            return int(i);
    }
    return -1;
}

// Sets each button in turn with exclusivity lifted, so that the checked one can be cleared too. An
// index that matches no button, such as -1, leaves none checked.
void RadioGroup::setItemIndex(int index)
{
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        QRadioButton *button = m_items.at(i);
        // Exclusive buttons refuse to be unchecked one by one.
        button->setAutoExclusive(false);
        button->setChecked(i == index);
        button->setAutoExclusive(true);
    }
    // Read back from the buttons, so an index out of range is remembered as -1 and the next click
    // on any item counts as a change.
    m_chosen = ItemIndex();
}

void RadioGroup::itemClicked(int index)
{
    // The button is already checked when its click arrives, so ItemIndex() could not tell a new
    // choice from a repeated one; m_chosen still holds the previous choice.
    if (index == m_chosen || !m_items.at(index)->isChecked())
        return;
    m_chosen = index;
    emit clicked();
}

QRadioButton *RadioGroup::item(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

void RadioGroup::resizeEvent(QResizeEvent *event)
{
    QGroupBox::resizeEvent(event);
    arrangeItems();
}

void RadioGroup::changeEvent(QEvent *event)
{
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        arrangeItems();
}

void RadioGroup::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press makes the group receive the matching release, where the click is
    // decided.
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        QGroupBox::mousePressEvent(event);
}

void RadioGroup::mouseReleaseEvent(QMouseEvent *event)
{
    // Dragging off the group before letting go cancels the click. A click here leaves the chosen
    // item as it was.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        emit clicked();
        return;
    }
    QGroupBox::mouseReleaseEvent(event);
}

void RadioGroup::arrangeItems()
{
    if (m_items.isEmpty())
        return;
    // The items share the room under the caption evenly, any spare pixels split above and below.
    const int caption = fontMetrics().height();
    // At height 62 with a 13 pixel caption, three items share 44 pixels: 14 each, with 2 to spare.
    // One of those goes above, so they start at 15, 29 and 43. In a group too low for its caption
    // the room is 0, not negative.
    const int room = std::max(0, height() - caption - 5);
    const int count = int(m_items.size());
    const int itemHeight = room / count;
    const int top = caption + 1 + (room % count) / 2;
    const int left = 8;
    const int itemWidth = std::max(0, width() - left - 4);
    for (int i = 0; i < count; ++i)
        m_items.at(i)->setGeometry(left, top + i * itemHeight, itemWidth, itemHeight);
}

void ClickableLabel::mousePressEvent(QMouseEvent *event)
{
    // Taking the press makes the release come here too.
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        QLabel::mousePressEvent(event);
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent *event)
{
    // The pointer must still be over the label at the release, so a press can be called off by
    // moving away.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        emit clicked();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

VerticalGauge::VerticalGauge(QWidget *parent)
    : QWidget(parent)
{
    // Qt no longer clears the background before painting, so paintEvent must cover the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void VerticalGauge::setMaxValue(int value)
{
    if (value < 0 || value == m_max)
        return;
    m_max = value;
    m_progress = std::min(m_progress, m_max);
    update();
}

void VerticalGauge::setProgress(int value)
{
    // A value above the maximum is dropped, not cut down to it, so a larger maximum has to be set
    // before the progress that needs it.
    if (value < 0 || value > m_max || value == m_progress)
        return;
    m_progress = value;
    update();
}

void VerticalGauge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), kGaugeBack);
    // Also keeps a maximum of 0 from reaching the division below.
    if (m_max <= 0 || m_progress <= 0)
        return;
    // The product is taken in 64 bits: a height of 200 times a progress of 20,000,000 is
    // 4,000,000,000, too much for an int. With a maximum of 40,000,000 that gives 100 pixels, and
    // fractions are dropped.
    const int filled = int(qint64(height()) * m_progress / m_max);
    painter.fillRect(QRect(0, height() - filled, width(), filled), kGaugeBar);
}

HatchedShape::HatchedShape(QWidget *parent)
    : QWidget(parent)
{
}

void HatchedShape::setBrushColor(const QColor &color)
{
    m_brushColor = color;
    update();
}

// Draws only the lines, with no fill, so what lies behind the shape shows between them.
void HatchedShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF area = rect();
    const qreal corner = std::min(area.width(), area.height()) / 4.0;
    QPainterPath figure;
    figure.addRoundedRect(area, corner, corner);
    // The clip ends each line at the rounded outline, so the loop can draw from edge to edge.
    painter.setClipPath(figure);
    // Horizontal hatching every 8 pixels, the first line through the middle of a thin bar.
    painter.setPen(QPen(m_brushColor, 0));
    constexpr int kHatchStep = 8;
    // A height of 40 gives lines at 4, 12, 20, 28 and 36, a height of 5 just one at 2. The
    // remainder keeps the middle row among them.
    for (int y = (height() / 2) % kHatchStep; y < height(); y += kHatchStep)
        painter.drawLine(0, y, width() - 1, y);
}

EqualWidthTabBar::EqualWidthTabBar(QWidget *parent)
    : QTabBar(parent)
{
    setUsesScrollButtons(false);
    setElideMode(Qt::ElideNone);
    // Otherwise Qt could stretch the tabs beyond the widths tabSizeHint works out.
    setExpanding(false);
    setDrawBase(false);
}

QSize EqualWidthTabBar::tabSizeHint(int index) const
{
    // Share the notebook's width out so the row ends exactly at its right edge.
    const int total = parentWidget() ? parentWidget()->width() : width();
    const int tabs = count();
    if (tabs <= 0)
        return QTabBar::tabSizeHint(index);
    // Each width is the difference of two rounded edges, so the rounding never adds up: 100 pixels
    // for three tabs have edges at 0, 33, 66 and 100, giving 33, 33 and 34.
    const int width = total * (index + 1) / tabs - total * index / tabs;
    return QSize(width, kTabHeight);
}

// The same size as the hint, so that tabs are not squeezed below their share.
QSize EqualWidthTabBar::minimumTabSizeHint(int index) const
{
    return tabSizeHint(index);
}

TabbedNotebook::TabbedNotebook(QWidget *parent)
    : QTabWidget(parent)
{
    // The own bar must be in place before the two settings, which QTabWidget hands to its current
    // bar, and before any page is added.
    setTabBar(new EqualWidthTabBar(this));
    setUsesScrollButtons(false);
    setElideMode(Qt::ElideNone);
}

QFont TabbedNotebook::TabFont() const
{
    return tabBar()->font();
}

// A positive pixel size set earlier wins over the size in the given font; family and style are
// taken from the font.
void TabbedNotebook::setTabFont(const QFont &font)
{
    QFont tabFont = font;
    if (m_tabPixelSize > 0)
        tabFont.setPixelSize(m_tabPixelSize);
    tabBar()->setFont(tabFont);
}

void TabbedNotebook::setTabFontPixelSize(int pixels)
{
    m_tabPixelSize = pixels;
    // Puts the current font through setTabFont again so the new size shows at once. Zero or less
    // only ends the override for later fonts, and the present one stays.
    if (pixels > 0)
        setTabFont(tabBar()->font());
}
