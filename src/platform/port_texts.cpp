// The panels' texts about serial ports: each port list's entries and the status line.
#include "panels_internal.h"
#include "platform_services.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QScreen>

#include <algorithm>

namespace {

// Where a port list keeps each port entry's own name ("COM2") while its text shows the device too,
// and the binding the port stands for; an entry after the ports the device its port is then bound
// to (none for a port's own device); and every entry that stands for a port that port's number.
const int PORT_NAME_ROLE = Qt::UserRole + 1;
const int PORT_DEVICE_ROLE = Qt::UserRole + 2;
const int PORT_BINDING_ROLE = Qt::UserRole + 3;
const int PORT_NUMBER_ROLE = Qt::UserRole + 4;

// A device path or descriptor is planted text: anyone may set TAMSEL_COM<n> or program a USB
// adapter's strings. Controls and invisible format characters (a newline, a right-to-left
// override) would break or disguise the line, so they show as a replacement character; and a
// text of any length is cut to what could ever be shown.
QString PlainDeviceText(const QString &text) {
    enum { LONGEST_SHOWN = 1024 };
    QString plain = text.size() > LONGEST_SHOWN
                        ? text.left(LONGEST_SHOWN / 2) + text.right(LONGEST_SHOWN / 2)
                        : text;
    for (QChar &c : plain)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            c = QChar::ReplacementCharacter;
    return plain;
}

// The widest a text about a device is shown: a long path is shortened in the middle, where its
// start and end (the device's own name) stay readable.
int DeviceTextWidth(const QWidget *widget) {
    const QFontMetrics metrics(widget->font());
    const QScreen *screen = widget->screen();
    const int third = screen ? screen->availableGeometry().width() / 3 : 400;
    return std::min(48 * metrics.averageCharWidth(), third);
}

QString Elided(const QWidget *widget, const QString &text) {
    return QFontMetrics(widget->font()).elidedText(text, Qt::ElideMiddle, DeviceTextWidth(widget));
}

// What the device says of itself: its description, its maker and, with details, its serial number.
QStringList KnownOf(const PortDeviceInfo &info, bool details) {
    QStringList known;
    for (const QString &part : {info.description, info.manufacturer, info.serialNumber})
        if (!part.isEmpty() && (details || known.size() < 2))
            known.push_back(PlainDeviceText(part));
    return known;
}

// "/dev/ttyUSB0 (FT232R USB UART, FTDI, A600XYZ)", as shown in widget: device, which port n maps
// to, and what it says of itself; without details, its description and maker alone. Where the
// device is the port's own name (Windows: COM2 is port 2), only what it says of itself, or nothing.
QString DeviceText(const QWidget *widget, int port, const QString &device,
                   const PortDeviceInfo &info, bool details) {
    QStringList known = KnownOf(info, details);
    if (device.compare(QStringLiteral("COM%1").arg(port), Qt::CaseInsensitive) == 0) {
        if (known.isEmpty())
            return QString();
        const QString first = known.takeFirst();
        return Elided(widget, known.isEmpty() ? first
                                              : QStringLiteral("%1 (%2)").arg(
                                                    first, known.join(QStringLiteral(", "))));
    }
    QString text = PlainDeviceText(device);
    if (!known.isEmpty())
        text += QStringLiteral(" (%1)").arg(known.join(QStringLiteral(", ")));
    return Elided(widget, text);
}

// The parts joined as the operator reads them: "COM2 · /dev/ttyUSB0 · open"; empty parts left out.
QString Joined(const QStringList &parts) {
    QStringList shown;
    for (const QString &part : parts)
        if (!part.isEmpty())
            shown.push_back(part);
    return shown.join(QStringLiteral(" · "));
}

// Why port's device is not the one the operator chose, or nothing.
QString MappingNote(const QWidget *widget, int port) {
    const PortMapping mapping = LookUpPortMapping(port);
    if (mapping.binding.empty())
        return QString();
    if (mapping.variableSet)
        return QStringLiteral("set by TAMSEL_COM%1 over the chosen %2")
            .arg(port)
            .arg(Elided(widget, PlainDeviceText(QString::fromLocal8Bit(mapping.binding.c_str()))));
    return QString::fromStdString(mapping.bindingNote);
}

// The entries of ring that stand for its ports: those before the first device entry.
int PortEntries(const QComboBox *ring) {
    int count = 0;
    while (count < ring->count() && !ring->itemData(count, PORT_DEVICE_ROLE).isValid())
        count++;
    return count;
}

// "/dev/ttyUSB0 · FT232R USB UART · FTDI · A600XYZ": the device and what it says of itself, or
// the name of the link that leads to it when it says nothing. An adapter without a serial number
// is told from another of its kind only by the USB socket it is in, and the operator is told so.
QString OtherDeviceText(const QWidget *widget, const OtherSerialDevice &other) {
    QStringList parts{Elided(widget, PlainDeviceText(other.name))};
    QStringList known = KnownOf(other.info, true);
    if (known.isEmpty() && !other.linkName.isEmpty())
        known.push_back(PlainDeviceText(other.linkName));
    for (const QString &part : known)
        parts.push_back(Elided(widget, part));
    if (other.keptBySocket)
        parts.push_back(QStringLiteral("no serial number: kept by its USB socket"));
    return Joined(parts);
}

// "COM2 · /dev/ttyS1 (port's own device)": the entry that takes a bound port back to its own
// device, told apart from the port's entry, which names the device it is bound to.
QString OwnDeviceText(const QWidget *widget, const QString &name, const OwnPortDevice &own) {
    const QString device =
        DeviceText(widget, own.port, QString::fromLocal8Bit(own.path.c_str()), own.info, true);
    return Joined({Joined({name, device}) + QStringLiteral(" (port's own device)"),
                   own.info.present ? QString() : QStringLiteral("not present")});
}

void AddPortListEntry(QComboBox *ring, const QString &text, const QByteArray &device, int port) {
    ring->addItem(text);
    ring->setItemData(ring->count() - 1, device, PORT_DEVICE_ROLE);
    if (port > 0)
        ring->setItemData(ring->count() - 1, port, PORT_NUMBER_ROLE);
}

// Entry i of a port list is "COM<i+1> · <device>", "· not present" when nothing is there, and why
// its device is not the chosen one where it is not. The devices no port stands for follow. The
// entries are made again each time the panel is shown, so an adapter plugged in meanwhile shows.
void LabelPortList(QComboBox *ring) {
    const int ports = PortEntries(ring);
    while (ring->count() > ports)
        ring->removeItem(ports);
    const PortListDevices devices = LookUpPortListDevices(ports);
    for (int i = 0; i < ports; i++) {
        QVariant name = ring->itemData(i, PORT_NAME_ROLE);
        if (!name.isValid()) {
            name = ring->itemText(i);
            ring->setItemData(i, name, PORT_NAME_ROLE);
        }
        const PortDeviceInfo &info = devices.ports[static_cast<size_t>(i)];
        const QString device = QString::fromLocal8Bit(ComPortDevice(i + 1));
        ring->setItemText(i, Joined({name.toString(), DeviceText(ring, i + 1, device, info, true),
                                     info.present ? QString() : QStringLiteral("not present"),
                                     MappingNote(ring, i + 1)}));
        ring->setItemData(i, QByteArray::fromStdString(LookUpPortMapping(i + 1).binding),
                          PORT_BINDING_ROLE);
        ring->setItemData(i, i + 1, PORT_NUMBER_ROLE);
    }
    // An empty device, not none: PortEntries takes the entries without one for the ports.
    for (const OwnPortDevice &own : devices.own)
        AddPortListEntry(ring,
                         OwnDeviceText(ring, ring->itemData(own.port - 1, PORT_NAME_ROLE).toString(),
                                       own),
                         QByteArray(""), own.port);
    for (const OtherSerialDevice &other : devices.others)
        AddPortListEntry(ring, OtherDeviceText(ring, other),
                         QByteArray::fromStdString(other.binding), 0);
}

// The picture the serial service last handed up: what every status line shows.
PortStatus portTextsShown;

// "COM2 · /dev/ttyUSB0 (FT232R USB UART, FTDI) · open", as shown in label: the device that was
// tried, and why the port's binding was not used where it was not; after the state, why the unit
// cannot be reached and what to do: "… · could not be opened · not present".
QString PortStatusText(const QLabel *label) {
    const PortStatus &shown = portTextsShown;
    if (shown.port < 1)
        return QStringLiteral("No serial port opened yet");
    static const char *const WORDS[] = {"open", "could not be opened", "closed",
                                        "closed: the line dropped"};
    return Joined({QStringLiteral("COM%1").arg(shown.port),
                   QString::fromStdString(shown.bindingNote),
                   DeviceText(label, shown.port, QString::fromLocal8Bit(shown.device.c_str()),
                              shown.info, false),
                   QString::fromLatin1(WORDS[shown.state]),
                   PlainDeviceText(QString::fromStdString(shown.cause))});
}

// A cause wraps onto more lines than the window shown so far has room for: it grows by what is
// missing, keeping the width the operator sees.
void FitStatusLine(QWidget *window, QLabel *label) {
    if (!window->isVisible() || !label->wordWrap())
        return;
    if (QLayout *layout = window->layout())
        layout->activate();
    const int missing = label->heightForWidth(label->width()) - label->height();
    if (missing > 0)
        window->resize(window->width(), window->height() + missing);
}

// Every loaded panel's status lines, from the picture the serial service hands up after a change.
void ShowPortStatusOfPanels(const PortStatus &status) {
    portTextsShown = status;
    for (const QPointer<QWidget> &window : PanelWindows())
        if (window)
            ShowPortStatus(window);
}

} // namespace

// The port lists of window itself. A child panel's lists are its own to make when it shows:
// making them with the main panel would hold up the window's first paint for nothing.
void LabelPortLists(QWidget *window) {
    for (QComboBox *ring : window->findChildren<QComboBox *>())
        if (ring->window() == window && ring->property(PROP_PORT_LIST).toBool())
            LabelPortList(ring);
}

QByteArray PortListDevice(const QWidget *widget, int index) {
    const auto *ring = qobject_cast<const QComboBox *>(widget);
    if (!ring)
        return QByteArray();
    const QVariant device = ring->itemData(index, PORT_DEVICE_ROLE);
    return (device.isValid() ? device : ring->itemData(index, PORT_BINDING_ROLE)).toByteArray();
}

int PortListPort(const QWidget *widget, int index) {
    const auto *ring = qobject_cast<const QComboBox *>(widget);
    return ring ? ring->itemData(index, PORT_NUMBER_ROLE).toInt() : 0;
}

void ShowPortStatus(QWidget *window) {
    for (QLabel *label : window->findChildren<QLabel *>())
        if (label->property(PROP_PORT_STATUS).toBool()) {
            label->setTextFormat(Qt::PlainText);
            label->setText(PortStatusText(label));
            SayStateInName(label, label->text());
            FitStatusLine(window, label);
        }
}

void FollowPortStatus() {
    SetPortStatusHook(ShowPortStatusOfPanels);
}
