// The tests' hands on loaded panels: their widgets, attributes read back, menu commands chosen.
#include "panels_internal.h"
#include "runtime_testing.h"

#include <QAction>

QWidget *PanelWidget(int panel) {
    Panel *found = LookUpPanel(panel);
    return found ? found->window.data() : nullptr;
}

QWidget *ControlWidget(int panel, int control) {
    return LookUpControl(panel, control);
}

// Answers only ATTR_DIMMED (1 when the widget is disabled) and ATTR_ON_COLOR (lamps only); any
// other attribute, an unknown control or a null value gives RT_ERR_ARGUMENT and leaves *value as
// it was.
int GetCtrlAttribute(int panel, int control, int attribute, int *value) {
    QWidget *widget = LookUpControl(panel, control);
    if (!widget || !value)
        return RT_ERR_ARGUMENT;
    switch (attribute) {
    case ATTR_DIMMED:
        *value = widget->isEnabled() ? 0 : 1;
        return 0;
    case ATTR_ON_COLOR:
        if (!IsLamp(widget))
            return RT_ERR_ARGUMENT;
        *value = LampColor(widget);
        return 0;
    default:
        return RT_ERR_ARGUMENT;
    }
}

// Searches the panel's window, which holds the menu actions LoadPanel adopted, for the first
// enabled action whose callback name matches exactly.
int TriggerMenuCommand(int panel, const char *callbackName) {
    Panel *found = LookUpPanel(panel);
    if (!found || !callbackName)
        return RT_ERR_ARGUMENT;
    const QString wanted = QString::fromUtf8(callbackName);
    // A disabled action is skipped, so a dimmed command gives RT_ERR_ARGUMENT just like an unknown
    // name.
    for (QAction *action : found->window->findChildren<QAction *>())
        if (action->property(PROP_CALLBACK).toString() == wanted && action->isEnabled()) {
            action->trigger();
            return 0;
        }
    return RT_ERR_ARGUMENT;
}
