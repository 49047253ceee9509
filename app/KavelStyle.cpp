// SPDX-License-Identifier: GPL-3.0-or-later
#include "KavelStyle.h"

#include "ClassicPalette.h"
#include "EqualWidthTabBar.h"
#include "TabbedNotebook.h"

#include <QAbstractButton>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace {
// Check boxes and radio buttons of the classic desktop: a small box, the caption close by.
constexpr int kIndicatorSize = 12;
} // namespace

// The proxy owns the Windows style it is given, and whatever the overrides below don't answer
// falls through to it.
KavelStyle::KavelStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Windows")))
{
}

QPalette KavelStyle::standardPalette() const
{
    return classicPalette();
}

QRect KavelStyle::subElementRect(SubElement element, const QStyleOption *option, const QWidget *widget) const
{
    // Only the notebook gets fixed geometry, and only the size of option->rect is used: the
    // rectangles are placed from the notebook's own top left corner. Other elements of it, and all
    // other widgets, go to the base style.
    if (qobject_cast<const TabbedNotebook *>(widget)) {
        const QRect whole = option->rect;
        switch (element) {
        case SE_TabWidgetTabBar:
            return QRect(0, 0, whole.width(), EqualWidthTabBar::kTabHeight);
        case SE_TabWidgetTabPane:
            // The height loses what the top gains, so the pane still ends at the notebook's bottom
            // edge.
            return QRect(0, TabbedNotebook::kPaneTop, whole.width(), whole.height() - TabbedNotebook::kPaneTop);
        case SE_TabWidgetTabContents: {
            const QPoint origin = TabbedNotebook::kPageOrigin;
            // Both the origin and the margin come off, which leaves kPageMargin free at the right
            // and bottom.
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
    case PM_TabBarBaseOverlap:
        // Derived from the same two constants that subElementRect() places the tab row and pane
        // with, so the overlap follows when either changes.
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

// Gives the gap between indicator and caption, measured from the button's current width, font and
// text, so the result can differ from one button to the next.
int KavelStyle::labelSpacing(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    const int usual = 2;
    const auto *button = qobject_cast<const QAbstractButton *>(widget);
    // Without a button or a caption there is no text to make room for.
    if (!button || button->text().isEmpty())
        return usual;
    // The boxes were laid out for captions that fill them; the gap after the indicator gives
    // way first, so the caption is read in full.
    Q_UNUSED(metric);
    Q_UNUSED(option);
    const int indicator = kIndicatorSize;
    // In a button 80 wide, a caption of 60 leaves 8, cut to the usual 2; one of 67 leaves 1; one
    // of 75 leaves -7, raised to 1, so the gap never closes entirely.
    const int free = button->width() - indicator - button->fontMetrics().horizontalAdvance(button->text());
    return std::clamp(free, 1, usual);
}

int KavelStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                          QStyleHintReturn *returnData) const
{
    switch (hint) {
    case SH_TabBar_ElideMode:
        // Captions keep their whole text instead of being shortened with an ellipsis.
        return Qt::ElideNone;
    case SH_TabBar_Alignment:
        return Qt::AlignLeft;
    case SH_UnderlineShortcut:
        // Affects drawing only: the mnemonic letter loses its underline, while the shortcut still
        // works.
        return 0;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}
