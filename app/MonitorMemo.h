// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MonitorLayout.h"
#include "MonitorMemoAccessible.h"
#include "MonitorText.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <vector>

class QTimer;

// The receive monitor: a plain-text box into which the unit's bytes are typed. The text and its
// wrap are rooms of their own (MonitorText, MonitorLayout); the widget makes every edit, keeps
// the wrap and assistive technology told of it, and draws only the lines in view, at most once
// a frame.
class MonitorMemo final : public QAbstractScrollArea, public MonitorMemoAccessible::Source
{
    Q_OBJECT
    Q_INTERFACES(MonitorMemoAccessible::Source)
    Q_PROPERTY(QString plainText READ toPlainText WRITE setPlainText USER true)

public:
    static constexpr qsizetype kMaxHeldChars = MonitorText::kMaxHeldChars;
    static constexpr qsizetype kMaxHeldLines = MonitorText::kMaxHeldLines;
    static constexpr qsizetype kTrimChars = MonitorText::kTrimChars;

    // How much text the wrap and the painting went through, counted in characters: the cost of
    // either must follow what changed and what is visible, never the length of a line.
    struct Work
    {
        qsizetype laidOut = 0;
        qsizetype drawn = 0;
        qsizetype paints = 0;
    };

    explicit MonitorMemo(QWidget *parent = nullptr);
    ~MonitorMemo() override;

    // One received byte, handled as a typed character (see MonitorText::typedEdit). The text and
    // caret show the byte when this returns; drawing waits for the event loop.
    void typeChar(unsigned char byte);
    // A run of received bytes, each typed as typeChar types it; the wrap, the view and assistive
    // technology catch up once at its end rather than in a pass of the event loop of their own.
    void typeChars(QByteArrayView bytes);

    QString toPlainText() const { return m_text.toString(); }
    // Replaces the whole text and puts the caret at its end, where received text goes next.
    void setPlainText(const QString &text);

    qsizetype cursorPosition() const { return m_text.cursor(); }
    void setCursorPosition(qsizetype position);
    // Selects from anchor to position; the caret stands at position.
    void setSelection(qsizetype anchor, qsizetype position) override;
    bool hasSelectedText() const { return m_text.hasSelection(); }
    qsizetype selectionStart() const { return m_text.selectionStart(); }
    qsizetype selectionEnd() const { return m_text.selectionEnd(); }
    QString selectedText() const { return m_text.selectedText(); }
    // The text box's own edits, as its keys and its menu make them.
    void copy() const { copySelection(); }
    void selectAll() { setSelection(0, m_text.size()); }
    // Takes all the text; received bytes start anew at the top.
    void clear();

    // The wrapped view, for whoever needs to know what is on screen.
    qsizetype visualLineCount() const;
    qsizetype firstVisibleLine() const;
    qsizetype visibleLineCapacity() const;
    qsizetype lineOfPosition(qsizetype position) const;
    QRect cursorRect() const;
    qsizetype positionAt(const QPoint &viewportPoint) const;

    // The text by position, for readers that must not copy all of it.
    const MonitorText &text() const override { return m_text; }
    qsizetype textLength() const { return m_text.size(); }
    qsizetype lineStart(qsizetype line) const;
    const MonitorLayout &lines() const override
    {
        ensureLayout();
        return m_layout;
    }
    // The cell of the character at position, in viewport coordinates; a line feed and the end
    // of the text take one cell.
    QRect characterRect(qsizetype position) const override;
    // The character whose cell holds the point: the line's end past its last cell, -1 off the text.
    qsizetype characterIndexAt(const QPoint &viewportPoint) const override;
    // Scrolls as little as brings the lines from from to to into view, the first of them always.
    void ensureVisible(qsizetype from, qsizetype to) override;
    // As if the range were selected and the text typed over it.
    void replaceRange(qsizetype from, qsizetype to, const QString &text) override;

    static QChar fromCp437(unsigned char byte) { return MonitorText::fromCp437(byte); }

    Work work() const { return {m_layout.laidOut(), m_work.drawn, m_work.paints}; }
    void resetWork()
    {
        m_work = {};
        m_layout.resetLaidOut();
    }

    // Writes the text as shown, in UTF-8; on failure false and the reason in error.
    bool saveTo(const QString &fileName, QString *error = nullptr) const { return m_text.saveTo(fileName, error); }

signals:
    // The user asked for the context menu, to open at this place on the screen: under the
    // caret from the keyboard, as in any text box, or where the mouse was clicked.
    void menuRequested(const QPoint &globalPos);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

private:
    enum class Move { Left, Right, WordLeft, WordRight, Up, Down, PageUp, PageDown, LineStart, LineEnd, Start, End };

    // Every edit goes through here, so the wrap and assistive technology hear of it first.
    void replaceText(qsizetype from, qsizetype to, QStringView text);
    void insertAtCaret(QStringView text);
    void removeRange(qsizetype from, qsizetype to);
    void trimOldest();
    void moveCaret(qsizetype position, bool keepAnchor);
    qsizetype movedPosition(Move move) const;
    bool handleEditKey(QKeyEvent *event);
    void copySelection(bool toSelectionClipboard = false) const;
    void insertUserText(const QString &text);
    // Returns whether the byte changed the text.
    bool typeEdit(unsigned char byte);

    // The wrap is brought up to the text and the view's width whenever it is read.
    void ensureLayout() const { m_layout.update(wrapColumns()); }
    QString displayText(qsizetype line) const;
    void updateMetrics();
    int wrapColumns() const;
    void scheduleRefresh();
    void refresh();
    void markDirty(const QRect &rect);
    // Whether the line starts where it started at the last refresh.
    bool breaksAsBefore(qsizetype line) const;
    void syncLayout();
    void ensureCaretVisible();
    void restartBlink();

    QTimer *m_frameTimer = nullptr;

    MonitorText m_text;
    mutable MonitorLayout m_layout{m_text};
    MonitorMemoAccessible::Notices m_notices{this};

    int m_charWidth = 8;
    int m_lineHeight = 16;
    int m_ascent = 12;
    bool m_fixedPitch = true;

    // What the next frame must draw: the text from m_changedFrom on, the caret where it was
    // drawn, and whatever else was marked.
    QRect m_dirty;
    qsizetype m_changedFrom = -1;
    qsizetype m_shownLines = 1;
    // Where the lines around the view started at the last refresh, from line m_breaksFirst on.
    std::vector<qsizetype> m_breaks;
    qsizetype m_breaksFirst = 0;
    QRect m_caretDrawn;
    bool m_hadSelection = false;
    mutable Work m_work;

    bool m_refreshPosted = false;
    bool m_followCaret = false;
    int m_goalColumn = -1;
    QBasicTimer m_blinkTimer;
    bool m_caretShown = false;
    bool m_selecting = false;
};
