// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QObject>
#include <QString>

class MonitorLayout;
class MonitorText;
class QAbstractScrollArea;

// What assistive technology sees of the monitor: an editable multi-line text with its caret and
// selection. Everything is read by position from the monitor's own storage, so a screen reader
// that asks for the line at the caret costs the same at any length of text.
class MonitorMemoAccessible : public QAccessibleWidget,
                              public QAccessibleTextInterface,
                              public QAccessibleEditableTextInterface
{
public:
    // The monitor as this interface reads and edits it, and all it knows of the monitor: the
    // text with its caret, the wrapped lines, the cells in the view and the edits a reader may
    // make, all as the user would make them.
    class Source
    {
    public:
        virtual const MonitorText &text() const = 0;
        // The text as wrapped on screen, brought up to date.
        virtual const MonitorLayout &lines() const = 0;
        // In the coordinates of the scroll area's viewport.
        virtual QRect characterRect(qsizetype position) const = 0;
        virtual qsizetype characterIndexAt(const QPoint &viewportPoint) const = 0;
        virtual void ensureVisible(qsizetype from, qsizetype to) = 0;
        virtual void setSelection(qsizetype anchor, qsizetype position) = 0;
        virtual void replaceRange(qsizetype from, qsizetype to, const QString &text) = 0;

    protected:
        ~Source() = default;
    };

    // What assistive technology has not been told of a monitor's text yet, gathered over a pass
    // of the event loop: the changed span as the lengths of the untouched head and tail, and
    // what it held when last told. The monitor owns one and reports its edits here.
    class Notices
    {
    public:
        explicit Notices(QObject *monitor)
            : m_monitor(monitor)
        {
        }
        // Called before each edit, with the range it replaces. While nobody may listen, a
        // received byte costs no more than this test.
        void textChanging(const MonitorText &text, qsizetype position, qsizetype removed)
        {
            if (active())
                noteChange(text, position, removed);
        }
        // Once a pass: one notice per kind, however many bytes came in.
        void tell(const MonitorText &text);
        // The oldest count characters are about to go: told on their own, after what came
        // before, since merged with the edits at the caret they would make one notice that
        // spans all the text.
        void tellOldestGoing(const MonitorText &text, qsizetype count);

    private:
        void noteChange(const MonitorText &text, qsizetype position, qsizetype removed);

        QObject *m_monitor = nullptr;
        bool m_dirty = false;
        qsizetype m_prefix = 0;
        qsizetype m_suffix = 0;
        QString m_oldText;
        qsizetype m_toldCursor = -1;
        qsizetype m_toldAnchor = -1;
    };

    MonitorMemoAccessible(QAbstractScrollArea *monitor, Source *source);

    // Makes Qt hand out this interface for every monitor, and starts following whether
    // accessibility is on. Only the first call in a process does anything.
    static void install();
    // Whether anybody may listen: only then does the monitor gather what changed.
    static bool active() { return s_active; }
    // Passes a notice on to the accessibility bridge, or to the recorder a test put in its place.
    static void send(QAccessibleEvent *event);
    // With a recorder, notices go to it alone and are gathered as if accessibility were on.
    // Returns the one it replaces.
    using Recorder = void (*)(QAccessibleEvent *event);
    static Recorder setRecorder(Recorder recorder);

    // QAccessibleInterface
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                             int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString &text) override;
    void replaceText(int startOffset, int endOffset, const QString &text) override;

private:
    QWidget *viewport() const;

    Source *m_source = nullptr;

    class Activation;
    static void updateActive();
    static inline bool s_active = false;
    static inline bool s_platformActive = false;
    static inline Recorder s_recorder = nullptr;
};

Q_DECLARE_INTERFACE(MonitorMemoAccessible::Source, "org.kavelwin.MonitorMemoAccessible.Source")
