// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QString>
#include <QStringView>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QTimer;

// The text of the monitor as one run of UTF-16 units with a gap at the last edit, so typing at
// the caret costs the same at any length and at any place.
class MonitorText
{
public:
    qsizetype size() const { return m_size - (m_gapEnd - m_gapStart); }
    char16_t at(qsizetype i) const { return m_data.get()[i < m_gapStart ? i : i + (m_gapEnd - m_gapStart)]; }
    void insert(qsizetype position, QStringView text);
    void remove(qsizetype position, qsizetype count);
    QString mid(qsizetype position, qsizetype count) const;
    QString toString() const { return mid(0, size()); }
    void clear();

private:
    void moveGap(qsizetype position);
    void reserveGap(qsizetype count);

    struct Free
    {
        void operator()(char16_t *data) const { std::free(data); }
    };
    std::unique_ptr<char16_t, Free> m_data;
    qsizetype m_size = 0; // capacity, gap included
    qsizetype m_gapStart = 0;
    qsizetype m_gapEnd = 0;
};

// The receive monitor: a plain-text box into which the unit's bytes are typed. It keeps its own
// text and wraps it by character cells, so neither a long text nor a long line without a line
// feed makes a received byte cost more. Only the lines in view are ever drawn.
class MonitorMemo : public QAbstractScrollArea
{
    Q_OBJECT
    Q_PROPERTY(QString plainText READ toPlainText WRITE setPlainText USER true)

public:
    // A panel left open for weeks keeps the newest text only, like a terminal's scrollback:
    // past either bound the oldest lines go, a slice at a time so that trimming stays rare.
    static constexpr qsizetype kMaxHeldChars = 4 * 1024 * 1024;
    static constexpr qsizetype kMaxHeldLines = 256 * 1024;
    static constexpr qsizetype kTrimChars = kMaxHeldChars / 16;

    // How much text the wrap and the painting went through, counted in characters: the cost of
    // either must follow what changed and what is visible, never the length of a line.
    struct Work
    {
        qsizetype laidOut = 0;
        qsizetype drawn = 0;
        qsizetype paints = 0;
    };

    // Asks for the name of the file that "Save As..." writes; an empty name cancels.
    using SaveFileChooser = std::function<QString(QWidget *parent)>;

    explicit MonitorMemo(QWidget *parent = nullptr);
    ~MonitorMemo() override;

    // One received byte, handled as a typed character: CR and NUL add nothing, backspace deletes
    // the selection or the character before the caret, LF starts a line, tab and every printable
    // byte go in at the caret (128..255 as code page 437), other control bytes are ignored.
    // The text and caret show the byte when this returns; drawing waits for the event loop.
    void typeChar(unsigned char byte);

    QString toPlainText() const { return m_text.toString(); }
    // Replaces the whole text and puts the caret at its end, where received text goes next.
    void setPlainText(const QString &text);

    qsizetype cursorPosition() const { return m_cursor; }
    void setCursorPosition(qsizetype position);
    // Selects from anchor to position; the caret stands at position.
    void setSelection(qsizetype anchor, qsizetype position);
    bool hasSelectedText() const { return m_anchor != m_cursor; }
    qsizetype selectionStart() const { return qMin(m_anchor, m_cursor); }
    qsizetype selectionEnd() const { return qMax(m_anchor, m_cursor); }
    QString selectedText() const { return m_text.mid(selectionStart(), selectionEnd() - selectionStart()); }

    // The wrapped view, for whoever needs to know what is on screen.
    qsizetype visualLineCount() const;
    qsizetype firstVisibleLine() const;
    qsizetype visibleLineCapacity() const;
    qsizetype lineOfPosition(qsizetype position) const;
    QRect cursorRect() const;
    qsizetype positionAt(const QPoint &viewportPoint) const;

    // The text by position, for readers that must not copy all of it.
    qsizetype textLength() const { return m_text.size(); }
    QChar characterAt(qsizetype position) const { return QChar(m_text.at(position)); }
    QString textRange(qsizetype from, qsizetype to) const;
    qsizetype lineStart(qsizetype line) const;
    // The cell of the character at position, in viewport coordinates; a line feed and the end
    // of the text take one cell.
    QRect characterRect(qsizetype position) const;
    // The character whose cell holds the point: the line's end past its last cell, -1 off the text.
    qsizetype characterIndexAt(const QPoint &viewportPoint) const;
    // Scrolls as little as brings the lines from from to to into view, the first of them always.
    void ensureVisible(qsizetype from, qsizetype to);
    // As if the range were selected and the text typed over it.
    void replaceRange(qsizetype from, qsizetype to, const QString &text);

    static QChar fromCp437(unsigned char byte);

    Work work() const { return m_work; }
    void resetWork() { m_work = {}; }

    // Writes the text as shown, in UTF-8; on failure false and the reason in error.
    bool saveTo(const QString &fileName, QString *error = nullptr) const;
    // Puts a chooser in place of the save dialog (tests, or a caller with its own dialog).
    void setSaveFileChooser(SaveFileChooser chooser) { m_chooseSaveFile = std::move(chooser); }

signals:
    // "Log to File..." was chosen; whoever keeps the log takes it from here.
    void logToFileRequested();
    // "Port..." was chosen; whoever owns the line asks which device it is.
    void portRequested();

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

    void insertAtCaret(QStringView text);
    void removeRange(qsizetype from, qsizetype to);
    void textChanged(qsizetype position, qsizetype removed);
    void noteAccessibleChange(qsizetype position, qsizetype removed);
    void sendAccessibleUpdates();
    void moveCaret(qsizetype position, bool keepAnchor);
    qsizetype movedPosition(Move move) const;
    bool handleEditKey(QKeyEvent *event);
    void copySelection(bool toSelectionClipboard = false) const;
    void insertUserText(const QString &text);
    void trimOldest();
    void clearAll();
    void saveAs();
    void createActions();

    // Wrapping is caught up lazily: edits only note which part of the text changed.
    void ensureLayout() const;
    void relayout(qsizetype cleanPrefix, qsizetype cleanSuffix) const;
    qsizetype nextLineStart(qsizetype start) const;
    qsizetype lineEnd(qsizetype line) const;
    int columnOf(qsizetype line, qsizetype position) const;
    qsizetype positionAtColumn(qsizetype line, int column) const;
    QString displayText(qsizetype line) const;
    void updateMetrics();
    int wrapColumns() const;
    void scheduleRefresh();
    void refresh();
    void markDirty(const QRect &rect);
    void syncLayout();
    void ensureCaretVisible();
    void restartBlink();

    QTimer *m_frameTimer = nullptr;
    QAction *m_copyAction = nullptr;
    QAction *m_selectAllAction = nullptr;
    QAction *m_clearAction = nullptr;
    QAction *m_saveAsAction = nullptr;
    QAction *m_logToFileAction = nullptr;
    QAction *m_portAction = nullptr;
    SaveFileChooser m_chooseSaveFile;

    MonitorText m_text;
    qsizetype m_cursor = 0;
    qsizetype m_anchor = 0;

    // Start of every wrapped line, and what has changed since they were computed.
    mutable std::vector<qsizetype> m_lineStarts{0};
    mutable qsizetype m_laidOutLength = 0;
    mutable qsizetype m_cleanPrefix = 0;
    mutable qsizetype m_cleanSuffix = 0;
    mutable bool m_layoutDirty = false;
    mutable int m_laidOutColumns = 0;

    int m_charWidth = 8;
    int m_lineHeight = 16;
    int m_ascent = 12;
    bool m_fixedPitch = true;

    // What assistive technology has not been told yet, gathered over a pass of the event loop:
    // the changed span as the lengths of the untouched head and tail, and what it held before.
    bool m_accessibleDirty = false;
    qsizetype m_accessiblePrefix = 0;
    qsizetype m_accessibleSuffix = 0;
    QString m_accessibleOldText;
    qsizetype m_toldCursor = -1;
    qsizetype m_toldAnchor = -1;

    // What the next frame must draw: the text from m_changedFrom on, the caret where it was
    // drawn, and whatever else was marked.
    QRect m_dirty;
    qsizetype m_changedFrom = -1;
    qsizetype m_shownLines = 1;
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
