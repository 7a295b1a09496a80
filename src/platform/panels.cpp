// The panel registry and the control API: handles, showing panels, control values, attributes.
#include "panels_internal.h"
#include "value_box.h"

#include <QComboBox>

#include <cmath>
#include <cstring>

namespace {

// The registry: handle h lives at index h - 1. Slots are only appended, so a Panel* from
// LookUpPanel can dangle after a later AddPanel reallocates the vector.
std::vector<Panel> PanelsLoaded;

} // namespace

// Returns 0 both when the property is absent and when it does not convert to an int, so callers
// treat 0 as "none".
int IntProperty(const QObject *object, const char *name) {
    bool ok = false;
    const int value = object->property(name).toInt(&ok);
    return ok ? value : 0;
}

// The handle is the new size, so the first panel gets 1; a third panel added is stored at index 2
// and gets handle 3.
int AddPanel(const Panel &panel) {
    PanelsLoaded.push_back(panel);
    return static_cast<int>(PanelsLoaded.size());
}

// Refuses handles outside 1..size and slots whose window QPointer went null when the window was
// deleted.
Panel *LookUpPanel(int panel) {
    if (panel < 1 || panel > static_cast<int>(PanelsLoaded.size()))
        return nullptr;
    Panel *found = &PanelsLoaded[panel - 1];
    return found->window ? found : nullptr;
}

QWidget *LookUpControl(int panel, int control) {
    Panel *found = LookUpPanel(panel);
    if (!found)
        return nullptr;
    auto it = found->controls.find(control);
    // A control widget deleted on its own leaves a null QPointer, so data() yields nullptr here
    // too.
    return it == found->controls.end() ? nullptr : it->second.data();
}

// Returns QPointer copies: a window deleted by a callback while the caller walks the list turns
// into a null entry rather than a dangling pointer.
std::vector<QPointer<QWidget>> PanelWindows() {
    std::vector<QPointer<QWidget>> windows;
    for (const Panel &panel : PanelsLoaded)
        if (panel.window)
            windows.push_back(panel.window);
    return windows;
}

void StopTimers(const Panel &panel) {
    for (const QPointer<ControlTimer> &timer : panel.timers)
        if (timer)
            timer->stop();
}

ValueBox *ValueControlOf(int panel, const QWidget *button) {
    const int field = IntProperty(button, PROP_VALUE_CONTROL);
    // A field of 0 means the button has no valueControl; qobject_cast gives nullptr when that
    // control is not a ValueBox.
    return field > 0 ? qobject_cast<ValueBox *>(LookUpControl(panel, field)) : nullptr;
}

void DimWithValueControl(int panel, int field) {
    Panel *found = LookUpPanel(panel);
    QWidget *value = LookUpControl(panel, field);
    if (!found || !value)
        return;
    // For example, if buttons 5 and 6 both carry valueControl 4, each is enabled or dimmed to
    // match control 4.
    for (const auto &control : found->controls)
        if (control.second && IntProperty(control.second, PROP_VALUE_CONTROL) == field)
            control.second->setEnabled(value->isEnabled());
}

int DisplayPanel(int panel) {
    Panel *found = LookUpPanel(panel);
    if (!found)
        return RT_ERR_ARGUMENT;
    // Restarting a running timer would postpone its tick; showing a shown panel must not. Timers
    // start before the window shows, as a platform may paint it inside show().
    for (const QPointer<ControlTimer> &timer : found->timers)
        if (timer)
            timer->StartWithPanel();
    // Port lists are relabelled before KeepOnScreen so that the size is worked out from the new
    // entry texts.
    QWidget *window = found->window;
    LabelPortLists(window);
    KeepOnScreen(window);
    window->show();
    window->raise();
    window->activateWindow();
    RestFocus(window);
    return 0;
}

int HidePanel(int panel) {
    Panel *found = LookUpPanel(panel);
    if (!found)
        return RT_ERR_ARGUMENT;
    // Timers stop before the hide, then the focus is settled in the parent window; a top-level
    // panel has no parent, so RestFocus does nothing there.
    StopTimers(*found);
    found->window->hide();
    RestFocus(found->window->parentWidget());
    return 0;
}

int DiscardPanel(int panel) {
    Panel *found = LookUpPanel(panel);
    if (!found)
        return RT_ERR_ARGUMENT;
    // Deleting the window nulls the slot's QPointer, so the handle is refused from then on.
    delete found->window.data();
    return 0;
}

int SetCtrlAttribute(int panel, int control, int attribute, int value) {
    QWidget *widget = LookUpControl(panel, control);
    if (!widget)
        return RT_ERR_ARGUMENT;
    switch (attribute) {
    case ATTR_DIMMED: {
        // Only undimming (value 0) drops a ValueBox's placeholder.
        if (auto *box = qobject_cast<ValueBox *>(widget); box && value == 0)
            box->DropPlaceholder();
        const ValueBox *written = ValueControlOf(panel, widget);
        // Qt hands the focus of a control being dimmed to the next one in tab order, which on
        // the main panel is a write button.
        widget->setEnabled(value == 0 && (!written || written->isEnabled()));
        // Write buttons bound to this control then follow its new state.
        DimWithValueControl(panel, control);
        RestFocus(widget->window());
        return 0;
    }
    case ATTR_ON_COLOR:
        if (!IsLamp(widget))
            return RT_ERR_ARGUMENT;
        // Only the low 24 bits are kept, as 0xRRGGBB.
        ShowLampColor(widget, value & 0xFFFFFF);
        return 0;
    default:
        return RT_ERR_ARGUMENT;
    }
}

int SetCtrlVal(int panel, int control, double value) {
    auto *box = qobject_cast<ValueBox *>(LookUpControl(panel, control));
    // NaN and infinities are refused before they reach the box.
    if (!box || !std::isfinite(value))
        return RT_ERR_ARGUMENT;
    box->SetProgramValue(value);
    return 0;
}

int GetCtrlVal(int panel, int control, double *value) {
    auto *box = qobject_cast<ValueBox *>(LookUpControl(panel, control));
    if (!box || !value)
        return RT_ERR_ARGUMENT;
    *value = box->ProgramValue();
    return 0;
}

int GetCtrlIndex(int panel, int control, int *index) {
    auto *ring = qobject_cast<QComboBox *>(LookUpControl(panel, control));
    if (!ring || !index)
        return RT_ERR_ARGUMENT;
    *index = ring->currentIndex();
    return 0;
}

int SetCtrlIndex(int panel, int control, int index) {
    auto *ring = qobject_cast<QComboBox *>(LookUpControl(panel, control));
    if (!ring || index < 0 || index >= ring->count())
        return RT_ERR_ARGUMENT;
    ring->setCurrentIndex(index);
    return 0;
}

int GetValueFromIndex(int panel, int control, int index, char *value, int valueSize) {
    auto *ring = qobject_cast<QComboBox *>(LookUpControl(panel, control));
    if (!ring || index < 0 || index >= ring->count() || !value || valueSize < 1)
        return RT_ERR_ARGUMENT;
    // Once the arguments pass, value is left empty on any later refusal. A device of 5 bytes needs
    // valueSize of at least 6 for the terminator, and a port's own entry yields "".
    value[0] = '\0';
    const QByteArray device = PortListDevice(ring, index);
    if (device.size() >= valueSize)
        return RT_ERR_ARGUMENT;
    memcpy(value, device.constData(), static_cast<size_t>(device.size()));
    value[device.size()] = '\0';
    return 0;
}

int GetPortFromIndex(int panel, int control, int index, int *port) {
    auto *ring = qobject_cast<QComboBox *>(LookUpControl(panel, control));
    if (!ring || index < 0 || index >= ring->count() || !port)
        return RT_ERR_ARGUMENT;
    *port = PortListPort(ring, index);
    return 0;
}

int SetActiveCtrl(int panel, int control) {
    QWidget *widget = LookUpControl(panel, control);
    // A control that cannot take focus is refused instead of being silently ignored.
    if (!widget || widget->focusPolicy() == Qt::NoFocus)
        return RT_ERR_ARGUMENT;
    widget->setFocus(Qt::OtherFocusReason);
    return 0;
}
