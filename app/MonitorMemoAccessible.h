// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAccessible>
#include <QAccessibleWidget>

class MonitorMemo;

// What assistive technology sees of the monitor: an editable multi-line text with its caret and
// selection. Everything is read by position from the monitor's own storage, so a screen reader
// that asks for the line at the caret costs the same at any length of text.
class MonitorMemoAccessible : public QAccessibleWidget,
                              public QAccessibleTextInterface,
                              public QAccessibleEditableTextInterface
{
public:
    explicit MonitorMemoAccessible(MonitorMemo *memo);

    // Makes Qt hand out this interface for every monitor, and starts following whether
    // accessibility is on. Once per process.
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
    MonitorMemo *memo() const;

    class Activation;
    static void updateActive();
    static inline bool s_active = false;
    static inline bool s_platformActive = false;
    static inline Recorder s_recorder = nullptr;
};
