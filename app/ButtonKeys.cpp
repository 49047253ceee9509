// SPDX-License-Identifier: GPL-3.0-or-later
#include "ButtonKeys.h"

#include <QKeyEvent>
#include <QPushButton>

namespace {
// Turns a plain Return or Enter press on a push button into click(); one filter object, owned by
// the form, serves the form's push buttons.
class EnterPresses : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        auto *key = static_cast<QKeyEvent *>(event);
        // Shift+Return and the like are no press: they are left to whoever binds them.
        const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (!plain || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter))
            return QObject::eventFilter(watched, event);
        // The cast holds because the filter is installed on push buttons only.
        if (!key->isAutoRepeat())
            static_cast<QPushButton *>(watched)->click();
        // Repeats of a held key are consumed too, not passed on.
        return true;
    }
};
} // namespace

void pressButtonsOnEnter(QWidget *form)
{
    auto *filter = new EnterPresses(form);
    // Buttons added after this call are not covered.
    for (QPushButton *button : form->findChildren<QPushButton *>())
        button->installEventFilter(filter);
}
