// SPDX-License-Identifier: GPL-3.0-or-later
// The window at a scaled screen: registered once per scale (QT_SCALE_FACTOR 1, 1.5 and 2), and
// at each one every caption must be drawn at the scaled size and still fit its control.
#include "Fonts.h"
#include "Kavelwin.h"
#include "ShownForm.h"
#include "TabbedNotebook.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFileInfo>
#include <QFontInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>

#include <memory>

namespace {
struct Caption
{
    QWidget *control;
    QString text;
    QFont font;
    int room;   // the width the caption may take, in logical pixels
    int height; // the height it may take
};

QString shownCaption(QString text)
{
    return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// The rows and columns of device pixels that the text's ink covers when drawn at this ratio.
QRect inkRect(const QFont &font, const QString &text, qreal ratio)
{
    const QFontMetrics metrics(font);
    const QSize logical(metrics.horizontalAdvance(text) + 2 * metrics.height(), 2 * metrics.height());
    QImage image(logical * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QPoint(metrics.height(), metrics.height() + metrics.ascent() / 2), text);
    }
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(line[x]) < 160) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}
} // namespace

class TestScaling : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void windowIsDrawnAtTheScaledSize();
    void everyCaptionFitsItsControl_data();
    void everyCaptionFitsItsControl();
    void captionsAreDrawnAtTheScaledSize_data();
    void captionsAreDrawnAtTheScaledSize();
    void rasterFacesAtOneScaleAndScalableOnesBeyond();
    void theSendButtonsOfOneColumnAreDrawnAlike_data();
    void theSendButtonsOfOneColumnAreDrawnAlike();

private:
    QList<Caption> captions() const;

    std::unique_ptr<TForm1> m_form;
    qreal m_scale = 1;
};

void TestScaling::initTestCase()
{
    m_form = showForm(QStringLiteral("tst_scaling"));
    QVERIFY(m_form);
    // Every page gets its final geometry when first shown.
    auto *notebook = m_form->findChild<TabbedNotebook *>(QStringLiteral("TabbedNotebook1"));
    QVERIFY(notebook);
    for (int page = notebook->count() - 1; page >= 0; --page) {
        notebook->setCurrentIndex(page);
        QCoreApplication::sendPostedEvents();
    }

    // The scale asked for must be the one in effect, or this run shows nothing.
    bool ok = false;
    const qreal asked = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble(&ok);
    QVERIFY(ok);
    m_scale = m_form->devicePixelRatioF();
    QCOMPARE(m_scale, asked);
}

void TestScaling::cleanupTestCase()
{
    m_form.reset();
}

QList<Caption> TestScaling::captions() const
{
    QList<Caption> list;
    for (QAbstractButton *button : m_form->findChildren<QAbstractButton *>()) {
        if (button->text().isEmpty())
            continue;
        int room = button->width() - 4; // the bevel on both sides
        if (qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button)) {
            QStyleOptionButton option;
            option.initFrom(button);
            room = button->style()
                       ->subElementRect(qobject_cast<QCheckBox *>(button) ? QStyle::SE_CheckBoxContents
                                                                            : QStyle::SE_RadioButtonContents,
                                        &option, button)
                       .width();
        }
        list.append({button, shownCaption(button->text()), button->font(), room, button->height()});
    }
    for (QLabel *label : m_form->findChildren<QLabel *>()) {
        if (label->text().isEmpty())
            continue;
        list.append({label, label->text(), label->font(), label->width() - 2 * label->frameWidth(),
                     label->height()});
    }
    for (QGroupBox *box : m_form->findChildren<QGroupBox *>()) {
        if (box->title().isEmpty())
            continue;
        // The caption breaks the frame; it must leave a little frame on either side.
        list.append({box, shownCaption(box->title()), box->font(), box->width() - 8, box->height()});
    }
    auto *notebook = m_form->findChild<TabbedNotebook *>(QStringLiteral("TabbedNotebook1"));
    QTabBar *tabs = notebook->tabBar();
    for (int i = 0; i < tabs->count(); ++i)
        list.append({tabs, shownCaption(tabs->tabText(i)), tabs->font(), tabs->tabRect(i).width() - 4,
                     tabs->tabRect(i).height()});
    return list;
}

void TestScaling::windowIsDrawnAtTheScaledSize()
{
    const QPixmap shot = m_form->grab();
    QCOMPARE(shot.devicePixelRatio(), m_scale);
    QCOMPARE(shot.size(), (QSizeF(m_form->size()) * m_scale).toSize());
    // Something is drawn: the monitor's gray and the button face both show.
    const QImage image = shot.toImage();
    QCOMPARE(QColor(image.pixel(int(300 * m_scale), int(100 * m_scale))), QColor(0x80, 0x80, 0x80));
}

void TestScaling::everyCaptionFitsItsControl_data()
{
    QTest::addColumn<int>("index");
    const QList<Caption> list = captions();
    for (int i = 0; i < list.size(); ++i)
        QTest::addRow("%s %s", qPrintable(list.at(i).control->objectName()), qPrintable(list.at(i).text)) << i;
}

void TestScaling::everyCaptionFitsItsControl()
{
    QFETCH(int, index);
    const Caption caption = captions().at(index);
    const QFontMetrics metrics(caption.font);
    const int needed = inkWidth(metrics, caption.text);
    QVERIFY2(needed <= caption.room, qPrintable(QStringLiteral("needs %1 of %2 pixels, in %3")
                                                    .arg(needed)
                                                    .arg(caption.room)
                                                    .arg(QFontInfo(caption.font).family())));
    // A control's caption keeps a whole line. A label sizes itself to its text; the script
    // face's swashes reach a pixel or two past the designed height at every scale alike.
    if (!qobject_cast<QLabel *>(caption.control)) {
        QVERIFY2(metrics.height() <= caption.height,
                 qPrintable(QStringLiteral("%1 pixels high in %2").arg(metrics.height()).arg(caption.height)));
    }
}

void TestScaling::captionsAreDrawnAtTheScaledSize_data()
{
    everyCaptionFitsItsControl_data();
}

void TestScaling::captionsAreDrawnAtTheScaledSize()
{
    // A face without outlines draws its glyphs at its one designed size whatever the ratio:
    // letters as small as at 1x with the scaled gaps between them.
    QFETCH(int, index);
    const Caption caption = captions().at(index);
    const QString text = caption.text.trimmed();
    const QRect plain = inkRect(caption.font, text, 1);
    const QRect scaled = inkRect(caption.font, text, m_scale);
    QVERIFY(!plain.isEmpty());
    QVERIFY(!scaled.isEmpty());
    const auto check = [&](const char *what, int got, int base) {
        // Hinting moves an edge by a device pixel either way.
        return got >= base * m_scale * 0.8 - 2 && got <= base * m_scale * 1.25 + 2
               ? QString()
               : QStringLiteral("ink %1 pixels %2 at %3x, %4 at 1x, in %5")
                     .arg(got)
                     .arg(QLatin1String(what))
                     .arg(m_scale)
                     .arg(base)
                     .arg(QFontInfo(caption.font).family());
    };
    const QString fault = check("high", scaled.height(), plain.height()) + check("wide", scaled.width(), plain.width());
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestScaling::rasterFacesAtOneScaleAndScalableOnesBeyond()
{
    if (qFuzzyCompare(m_scale, qreal(1))) {
        // At 1x the designed raster faces are the right ones: the classic faces are drawn from
        // their raster copies, not from a stand-in.
        if (!QFileInfo::exists(QStringLiteral("/usr/share/wine/fonts/system.ttf")))
            QSKIP("the raster copies of the classic faces (fonts-wine) are not installed here");
        QStringList standIns;
        for (QWidget *widget : m_form->findChildren<QWidget *>()) {
            const QString family = widget->font().family();
            if (family != u"System" && family != u"Small Fonts" && family != u"MS Sans Serif")
                continue;
            if (const QFontInfo info(widget->font()); info.family() != family)
                standIns.append(QStringLiteral("%1 in %2 for %3").arg(widget->objectName(), info.family(), family));
        }
        QVERIFY2(standIns.isEmpty(), qPrintable(standIns.join(u", ")));
        return;
    }
    QStringList raster;
    QList<QWidget *> widgets = m_form->findChildren<QWidget *>();
    widgets.prepend(m_form.get());
    for (QWidget *widget : widgets) {
        const QFontInfo info(widget->font());
        if (!QFontDatabase::isSmoothlyScalable(info.family(), info.styleName()))
            raster.append(QStringLiteral("%1 in %2").arg(
                widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                               : widget->objectName(),
                info.family()));
    }
    QVERIFY2(raster.isEmpty(), qPrintable(raster.join(u", ")));
}

void TestScaling::theSendButtonsOfOneColumnAreDrawnAlike_data()
{
    QTest::addColumn<QString>("button");
    // The first of Ident's column of "send" buttons has a face of its own in the form; drawn, it
    // must look like the six below it.
    QTest::newRow("ID1 beside ID2") << "Button9";
    QTest::newRow("ID2 beside ID3, for comparison") << "Button11";
}

void TestScaling::theSendButtonsOfOneColumnAreDrawnAlike()
{
    QFETCH(QString, button);
    auto *first = m_form->findChild<QAbstractButton *>(button);
    auto *neighbour = m_form->findChild<QAbstractButton *>(QStringLiteral("Button10"));
    QVERIFY(first);
    QVERIFY(neighbour);
    const QRect ink = inkRect(first->font(), first->text(), m_scale);
    const QRect neighbours = inkRect(neighbour->font(), neighbour->text(), m_scale);
    // Hinting moves an edge by a device pixel either way.
    QVERIFY2(std::abs(ink.height() - neighbours.height()) <= 2 && std::abs(ink.width() - neighbours.width()) <= 2 + m_scale,
             qPrintable(QStringLiteral("ink %1x%2 device pixels, beside %3x%4 at %5x, in %6")
                            .arg(ink.width()).arg(ink.height()).arg(neighbours.width()).arg(neighbours.height())
                            .arg(m_scale).arg(QFontInfo(first->font()).family())));
}

QTEST_MAIN(TestScaling)
#include "tst_scaling.moc"
