// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortChooser.h"

#include "LineAddress.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
// The values are the tree's column numbers from 0, so their order has to match the header labels
// set in the constructor.
enum Column { DeviceColumn, DescriptionColumn, MakerColumn, SerialColumn, StableColumn };

// Turns a press and release of the left button into one call of the action. It is a child of the
// widget it watches, so it goes when the widget goes.
class LeftClick : public QObject
{
public:
    LeftClick(QWidget *widget, std::function<void()> action)
        : QObject(widget)
        , m_action(std::move(action))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only a left press arms the filter, so a release whose press happened elsewhere does
        // nothing.
        if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            m_pressed = true;
        else if (event->type() == QEvent::MouseButtonRelease && m_pressed) {
            // Disarmed by the release of whichever button comes first: left down, then right down
            // and up, cancels the click.
            m_pressed = false;
            auto *mouse = static_cast<QMouseEvent *>(event);
            // Released outside: the user changed their mind, as with a button.
            if (mouse->button() == Qt::LeftButton && static_cast<QWidget *>(watched)->rect().contains(mouse->position().toPoint()))
                m_action();
        }
        // The base class returns false, so the widget still gets its mouse events as before.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_action;
    bool m_pressed = false;
};
} // namespace

void onLeftClick(QWidget *widget, std::function<void()> action)
{
    // Filters add up: a second call for the same widget leaves the first action in place, and a
    // click runs both.
    widget->installEventFilter(new LeftClick(widget, std::move(action)));
}

// Fills the list and the field first and connects the signals afterwards. Marking the current port
// in the list therefore does not overwrite the text in the field, which keeps the name exactly as
// the caller gave it.
PortChooser::PortChooser(const QString &current, const QList<SerialPortEntry> &ports, QWidget *parent)
    : QDialog(parent)
    , m_list(new QTreeWidget(this))
    , m_path(new QLineEdit(this))
    , m_problem(new QLabel(this))
    , m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setWindowTitle(QStringLiteral("Port for COM2"));
    m_list->setObjectName(QStringLiteral("portList"));
    m_path->setObjectName(QStringLiteral("portPath"));
    m_problem->setObjectName(QStringLiteral("portProblem"));

    m_list->setRootIsDecorated(false);
    m_list->setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Description"), QStringLiteral("Maker"),
                             QStringLiteral("Serial number"), QStringLiteral("Name by id")});
    for (const SerialPortEntry &port : ports) {
        auto *item = new QTreeWidgetItem(m_list);
        // The name that goes into the field when the row is picked. It is kept as the item's
        // UserRole data, apart from the device shown in the column, and portSelected reads it from
        // there.
        const QString chosen = port.stableName.isEmpty() ? port.device : port.stableName;
        item->setText(DeviceColumn, port.device);
        item->setData(DeviceColumn, Qt::UserRole, chosen);
        item->setToolTip(DeviceColumn, chosen);
        item->setText(DescriptionColumn, port.description);
        item->setText(MakerColumn, port.manufacturer);
        item->setText(SerialColumn, port.serialNumber);
        item->setText(StableColumn, port.stableName);
        // The current port may be known by either name, so both are compared; an empty stable name
        // is left out of the comparison. If several rows match, the last one stays current.
        if (sameLine(current, port.device) || (!port.stableName.isEmpty() && sameLine(current, port.stableName)))
            m_list->setCurrentItem(item);
    }
    m_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_path->setText(current);
    // Every kind of line beyond this machine is offered as its address type describes it.
    QString placeholder = QStringLiteral("/dev/ttyUSB0");
    QString tip = QStringLiteral("A device of this machine");
    QString label = QStringLiteral("Device (any path");
    // The three texts grow together, one ", or ..." for each form, so a form added to remoteForms
    // appears here without a change.
    for (const LineAddress::Form &form : LineAddress::remoteForms()) {
        placeholder += QStringLiteral(", or %1 for a port %2").arg(form.example, form.place);
        tip += QStringLiteral(", or %1 for %2").arg(form.pattern, form.meaning);
        label += QStringLiteral(", or %1 %2").arg(form.pattern, form.place);
    }
    m_path->setPlaceholderText(placeholder);
    m_path->setToolTip(tip);
    m_problem->setWordWrap(true);

    auto *layout = new QVBoxLayout(this);
    auto *listLabel = new QLabel(QStringLiteral("Serial ports of this machine:"), this);
    listLabel->setBuddy(m_list);
    // Closes the parenthesis opened in "Device (any path", after the loop has added the remote
    // forms.
    auto *pathLabel = new QLabel(label + QStringLiteral("):"), this);
    pathLabel->setBuddy(m_path);
    layout->addWidget(listLabel);
    layout->addWidget(m_list);
    if (ports.isEmpty())
        layout->addWidget(new QLabel(QStringLiteral("No serial ports found. Plug in the adapter, or type a path."), this));
    layout->addWidget(pathLabel);
    layout->addWidget(m_path);
    layout->addWidget(m_problem);
    layout->addWidget(m_buttons);
    resize(560, 300);

    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &PortChooser::portSelected);
    // accept is virtual, so this connection reaches PortChooser::accept and its check. A list row
    // can be activated while Ok is disabled, which the button itself would prevent.
    connect(m_list, &QTreeWidget::itemActivated, this, &QDialog::accept);
    connect(m_path, &QLineEdit::textChanged, this, &PortChooser::pathEdited);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The field was filled before textChanged was connected, so the first check has to be made by
    // hand; it sets the Ok button and the problem line for the starting text.
    pathEdited();
    // What the user types goes into the field, over what stands there, and Return takes it; the
    // list is a Tab away. With the list focused, typing searched it and Ctrl+A chose its first port.
    m_buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    m_path->setFocus(Qt::OtherFocusReason);
    m_path->selectAll();
}

// Trimmed, so blanks around a pasted path do not count and a field of blanks alone is empty to
// pathEdited, which then disables Ok.
QString PortChooser::chosenDevice() const
{
    return m_path->text().trimmed();
}

// Writing to the field fires textChanged, so pathEdited checks a picked port just like a typed
// one. Without a current item the field keeps its text.
void PortChooser::portSelected()
{
    if (QTreeWidgetItem *item = m_list->currentItem())
        m_path->setText(item->data(DeviceColumn, Qt::UserRole).toString());
}

void PortChooser::accept()
{
    // Enter in the field or a double click on the list ends here too.
    if (m_buttons->button(QDialogButtonBox::Ok)->isEnabled())
        QDialog::accept();
}

void PortChooser::pathEdited()
{
    const QString device = chosenDevice();
    // An address is checked here, where it can still be put right.
    QString why;
    // For a path of this machine parse is not called and why stays empty. Such a path is not
    // looked up, so one whose device is not plugged in yet can be chosen.
    if (LineAddress::isRemote(device) && !LineAddress::parse(device, &why))
        m_problem->setText(QStringLiteral("This address cannot be used: %1.").arg(why));
    else
        m_problem->clear();
    m_problem->setVisible(!why.isEmpty());
    // accept relies on this state, so it decides for Return and double clicks too.
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(!device.isEmpty() && why.isEmpty());
}
