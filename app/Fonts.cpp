// SPDX-License-Identifier: GPL-3.0-or-later
#include "Fonts.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QWidget>

namespace {
// Debian's wine fonts are outline-free copies of the classic desktop's raster fonts, with the
// same cell metrics; they are not on fontconfig's path, so the program registers them itself.
// Their glyphs exist at the designed pixel sizes only: on a scaled screen they would be drawn
// at their 1x size with the scaled advances between them, so there the scalable fallbacks of
// the table below stand in instead.
const QString kWineFontDir = QStringLiteral("/usr/share/wine/fonts");
struct WineFont
{
    const char *file;
    const char *family;
};
constexpr WineFont kWineFonts[] = {{"system.ttf", "System"},
                                   {"small_fonts.ttf", "Small Fonts"},
                                   {"ms_sans_serif.ttf", "MS Sans Serif"},
                                   {"tahoma.ttf", "Tahoma"},
                                   {"tahomabd.ttf", "Tahoma"}};

// The wide ultra-black logo face is narrower in its stand-in; this much stretch brings
// "KAVEL" to the width the logo labels were laid out for.
constexpr int kLogoStretch = 137;
const QString kLogoFamily = QStringLiteral("Zurich UBlkEx BT");
// How far a stand-in may be narrowed to keep a label's text within the width it was laid
// out for.
constexpr int kNarrowestStretch = 85;

const char *const kPixelSizeProperty = "fontPixelSize";

// A face the classic desktop had in one size only: asked for at any other size, it drew that
// one. Its raster copy does the same at 1x; a scalable stand-in is given that size, so a control
// asking for another is drawn like its neighbours at every scale.
struct SingleSizeFace
{
    const char *family;
    int pixels;
};
constexpr SingleSizeFace kSingleSizeFaces[] = {{"System", 13}};

int drawnPixelSize(const QFont &font, int asked)
{
    for (const SingleSizeFace &face : kSingleSizeFaces) {
        if (font.family() == QLatin1String(face.family))
            return face.pixels;
    }
    return asked;
}

const QHash<QString, QStringList> &standIns()
{
    // Scalable fallbacks come last, so a machine without one package still shows text of the
    // right height.
    static const QHash<QString, QStringList> table{
        {QStringLiteral("System"), {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}},
        {QStringLiteral("Small Fonts"), {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}},
        {QStringLiteral("MS Sans Serif"), {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}},
        {QStringLiteral("Tahoma"), {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")}},
        {QStringLiteral("Arial"), {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}},
        {QStringLiteral("Terminal"), {QStringLiteral("Terminus (TTF)"), QStringLiteral("DejaVu Sans Mono")}},
        {kLogoFamily, {QStringLiteral("League Spartan"), QStringLiteral("DejaVu Sans")}},
        {QStringLiteral("Brush Script MT"), {QStringLiteral("Kaushan Script"), QStringLiteral("DejaVu Serif")}},
    };
    return table;
}

void registerWineFonts()
{
    if (!rasterFontsDrawTrue())
        return;
    // A machine that has the real faces keeps them.
    const QStringList installed = QFontDatabase::families();
    for (const WineFont &font : kWineFonts) {
        const QString path = QDir(kWineFontDir).filePath(QString::fromLatin1(font.file));
        if (!installed.contains(QLatin1String(font.family)) && QFileInfo::exists(path))
            QFontDatabase::addApplicationFont(path);
    }
}
} // namespace

bool rasterFontsDrawTrue()
{
    // Without an application yet nothing is known of the screens; the program asks after.
    const auto *gui = qobject_cast<const QGuiApplication *>(QCoreApplication::instance());
    return !gui || qFuzzyCompare(gui->devicePixelRatio(), qreal(1));
}

QStringList standInFamilies(const QString &family)
{
    return standIns().value(family);
}

void installFontSubstitutes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    registerWineFonts();
    for (auto it = standIns().cbegin(); it != standIns().cend(); ++it)
        QFont::insertSubstitutions(it.key(), it.value());
}

void applyFontPixelSizes(QWidget *root)
{
    // Parents come before their children, so what a child inherits already has its size.
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *widget : widgets) {
        bool ok = false;
        const int pixels = widget->property(kPixelSizeProperty).toInt(&ok);
        if (!ok || pixels <= 0)
            continue;
        QFont font = widget->font();
        font.setPixelSize(drawnPixelSize(font, pixels));
        widget->setFont(font);
    }
}

void adjustStandInFonts(QWidget *root)
{
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *widget : widgets) {
        QFont font = widget->font();
        if (!(font.resolveMask() & QFont::FamiliesResolved) || QFontInfo(font).family() == font.family())
            continue;
        if (font.family() == kLogoFamily) {
            font.setWeight(QFont::Black);
            font.setStretch(kLogoStretch);
            widget->setFont(font);
        }
        // A label was sized to its text in the named face; a stand-in that runs wider is
        // narrowed just enough, so the text is never cut.
        auto *label = qobject_cast<QLabel *>(widget);
        if (!label || label->text().isEmpty())
            continue;
        const int room = label->contentsRect().width();
        for (int stretch = font.stretch() > 0 ? font.stretch() : 100;
             inkWidth(QFontMetrics(font), label->text()) > room && stretch > kNarrowestStretch;) {
            font.setStretch(--stretch);
        }
        label->setFont(font);
    }
}

int inkWidth(const QFontMetrics &metrics, const QString &text)
{
    QString shown = text;
    while (shown.endsWith(u' '))
        shown.chop(1);
    if (shown.isEmpty())
        return 0;
    return metrics.horizontalAdvance(shown) - metrics.rightBearing(shown.back());
}
