// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPalette>
#include <QProxyStyle>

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
