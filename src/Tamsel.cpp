// The Tamsel module: start-up and the operator interface.
#include "Tamsel.h"

#include "devices.h"
#include "inifile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Operator interface

static const char PANEL_RESOURCE[] = "Tamsel.uir";

// One row of the main panel per unit timer.
struct TimerRow {
    char code;
    int valueControl;
    int lampControl;
    int writeControl;
};

static const TimerRow ROWS[] = {
    {'A', ASPIRATION_VALUE, ASPIRATION_LAMP, ASPIRATION_WRITE},
    {'D', DELAY_VALUE, DELAY_LAMP, DELAY_WRITE},
    {'W', WASH_VALUE, WASH_LAMP, WASH_WRITE},
};
enum { ROW_A, ROW_D, ROW_W };

int MainPanelHandle;
int SetUpPanelHandle;
static int FirstTick;
static int InTimeSlice;
// By row: 1 while its Write is dimmed because the link left the unit its value came from.
static int RowLeftBehind[sizeof ROWS / sizeof ROWS[0]];

static int &RowLeftBehindOf(const TimerRow &row) {
    return RowLeftBehind[&row - ROWS];
}

static void SetRowLamp(const TimerRow &row, int colour) {
    SetCtrlAttribute(MainPanelHandle, row.lampControl, ATTR_ON_COLOR, colour);
}

// The unit's value is confirmed: the operator may edit it from now on.
static void ConfirmRow(const TimerRow &row) {
    SetCtrlAttribute(MainPanelHandle, row.valueControl, ATTR_DIMMED, 0);
    SetRowLamp(row, VAL_GREEN);
    RowLeftBehindOf(row) = 0;
}

static void ShutDown(void) {
    QuitUserInterface(0);
}

static int GetTimersAndUpdatePanel(void) {
    for (const TimerRow &row : ROWS) {
        int count = 0;
        int result = GetTamselTimer(row.code, &count);
        if (result != 1)
            return result;
        // The quotient is handed over in single precision: a count of 3 reads back as
        // 0.30000001192092896, not 0.3, and ten times that still rounds to the count.
        SetCtrlVal(MainPanelHandle, row.valueControl, (double)(float)(count / 10.0));
        ConfirmRow(row);
    }
    return 1;
}

static int AquireTimeSlice(int, int, int event, void *, int, int) {
    if (InTimeSlice == 1)
        return 0;
    InTimeSlice = 1;
    if (event == EVENT_TIMER_TICK && FirstTick == 1) {
        int comNo = 2;
        if (GetIniFileComNo(&comNo) == 0)
            MessagePopup("INI setup file Error",
                         "Default port no. used, check communication settings");
        if (InitDevices(comNo) == 0)
            MessagePopup("Communication Error", "Communication port not found");
        else if (VerifyTamsel(0) == 0)
            MessagePopup("Communication Error",
                         "Dorvan Pump not found, check mains supply and cables");
        else
            GetTimersAndUpdatePanel();
        FirstTick = 0;
    }
    InTimeSlice = 0;
    return 0;
}

static int MainPanelCallback(int, int event, void *, int, int) {
    if (event == EVENT_CLOSE)
        ShutDown();
    return 0;
}

static void ExitCallback(int, int, void *, int) {
    ShutDown();
}

static void AboutCallback(int, int, void *, int) {
    VerifyTamsel(1);
}

// ---------------------------------------------------------------------------------------------
// Timer editing

// The operator's own value: unconfirmed, and theirs to write wherever the link is. Only a Write
// dimmed for a row left behind is made operable: the focus leaves a button whose attribute is
// set, and a commit as the focus moves onto the row's Write (Tab) must leave it there.
static int MarkRowUnconfirmed(const TimerRow &row, int event) {
    if (event != EVENT_COMMIT)
        return 0;
    SetRowLamp(row, VAL_YELLOW);
    if (RowLeftBehindOf(row)) {
        RowLeftBehindOf(row) = 0;
        SetCtrlAttribute(MainPanelHandle, row.writeControl, ATTR_DIMMED, 0);
    }
    return 0;
}

// Writes the row's value to the unit; the lamp turns green only when the unit reports it back.
static int WriteRow(const TimerRow &row, int event) {
    if (event != EVENT_COMMIT)
        return 0;
    double value = 0.0;
    GetCtrlVal(MainPanelHandle, row.valueControl, &value);
    int count = (int)RoundRealToNearestInteger(value * 10.0);
    if (SetTamselTimer(row.code, count) == 1)
        ConfirmRow(row);
    else
        MessagePopup("Timer Update Error", "Communication error, values not updated");
    return 0;
}

static int AspirationChange(int, int, int event, void *, int, int) {
    return MarkRowUnconfirmed(ROWS[ROW_A], event);
}
static int DelayChange(int, int, int event, void *, int, int) {
    return MarkRowUnconfirmed(ROWS[ROW_D], event);
}
static int WashChange(int, int, int event, void *, int, int) {
    return MarkRowUnconfirmed(ROWS[ROW_W], event);
}
static int UpdateAspiration(int, int, int event, void *, int, int) {
    return WriteRow(ROWS[ROW_A], event);
}
static int UpdateDelay(int, int, int event, void *, int, int) {
    return WriteRow(ROWS[ROW_D], event);
}
static int UpdateWash(int, int, int event, void *, int, int) {
    return WriteRow(ROWS[ROW_W], event);
}

static int RefreshAll(int, int, int event, void *, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    for (const TimerRow &row : ROWS)
        SetRowLamp(row, VAL_YELLOW);
    if (GetTimersAndUpdatePanel() == 0)
        MessagePopup("Communication error", "Values not read, try again");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Communication setup

static void CommSetUpCallback(int, int, void *, int) {
    DisplayPanel(SetUpPanelHandle);
    SetCtrlIndex(SetUpPanelHandle, COM_PORT_RING, Dv3ComNo - 1);
    SetActiveCtrl(SetUpPanelHandle, COM_PORT_RING);
}

// The rows still show the values of the unit the link left. None is confirmed by the unit on the
// line now, and none may reach it unless the operator typed it: each row's Write is dimmed until
// the row is read there (Refresh) or the operator commits a value in its field.
static void MarkRowsLeftBehind(void) {
    for (const TimerRow &row : ROWS) {
        SetRowLamp(row, VAL_YELLOW);
        SetCtrlAttribute(MainPanelHandle, row.writeControl, ATTR_DIMMED, 1);
        RowLeftBehindOf(row) = 1;
    }
}

// The chosen entry as the port the link goes to and the device that port is then bound to: port
// n's entry keeps n's binding, the entry of a port's own device unbinds it, and a device no port
// stands for binds the port in use. 0 when the device's name does not fit a binding.
static int ChosenEntry(int *port, char *device, int deviceSize) {
    int index = 0;
    GetCtrlIndex(SetUpPanelHandle, COM_PORT_RING, &index);
    *port = 0;
    GetPortFromIndex(SetUpPanelHandle, COM_PORT_RING, index, port);
    if (*port == 0)
        *port = Dv3ComNo;
    return GetValueFromIndex(SetUpPanelHandle, COM_PORT_RING, index, device, deviceSize) == 0;
}

// The entry the panel opened with: the port in use as it stands.
static int IsChoiceInUse(int port, const char *device) {
    char binding[INI_LONGEST_BINDING + 1];
    return port == Dv3ComNo && GetComPortBinding(port, binding, sizeof binding) == 0 &&
           strcmp(binding, device) == 0;
}

// Moves the link and keeps the choice for the next start. 1 when the link moved to another
// device, which leaves the rows behind. A binding that TAMSEL_COM<n> overrides is kept but changes
// nothing the operator sees, so it is said.
static int TakeChoice(int port, const char *device) {
    const int from = Dv3ComNo;
    char before[MAX_PATHNAME_LEN];
    snprintf(before, sizeof before, "%s", ComPortDevice(from));
    if (!MoveDv3(port, device))
        return 0;
    UpdateIniFile(port);
    const char *now = ComPortDevice(port);
    const int moved = port != from || strcmp(now, before) != 0;
    if (device[0] != '\0' && strcmp(now, device) != 0) {
        char text[160]; // the fixed words (about 110) and three port numbers
        snprintf(text, sizeof text,
                 "The chosen device is kept for port %d, but TAMSEL_COM%d names the device port "
                 "%d uses, and wins while it is set",
                 port, port, port);
        MessagePopup("Communication Setup Notice", text);
    }
    return moved;
}

// Takes the operator's choice: one of the ports as it stands, a port's own device, or a device
// listed below them, which the port in use is bound to. A device whose name the port file could
// not hold is refused before anything moves.
static int CloseSetUpPanel(int, int, int event, void *, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    int port = 0;
    char device[INI_LONGEST_BINDING + 1] = "";
    int moved = 0;
    if (!ChosenEntry(&port, device, sizeof device) || !IniFileKeepsBinding(device)) {
        char text[160]; // the fixed words (about 130) and the limit
        snprintf(text, sizeof text,
                 "The device's name is longer than %d characters or holds a control character, "
                 "so it cannot be kept in TAMSEL.INI; nothing was changed",
                 (int)INI_LONGEST_BINDING);
        MessagePopup("Device Name Not Kept", text);
    } else if (!IsChoiceInUse(port, device)) {
        moved = TakeChoice(port, device);
    } else if (!Dv3LinkOpen()) {
        // Looking is free, but a port that is closed (it could not be opened, or its line
        // dropped) has nothing to lose: it is tried again, and nothing else changes.
        MoveDv3(port, device);
    }
    HidePanel(SetUpPanelHandle);
    // Once the main panel has the focus back: a Write button it rested on is then left for the
    // first value field, not for whatever follows the button being dimmed.
    if (moved)
        MarkRowsLeftBehind();
    return 0;
}

static int CancelSetUp(int, int, int event, void *, int, int) {
    if (event == EVENT_COMMIT)
        HidePanel(SetUpPanelHandle);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

// The names the panel resource binds its elements to.
static const CallbackName CALLBACKS[] = {
    {"MainPanelCallback", nullptr, MainPanelCallback, nullptr},
    {"AquireTimeSlice", AquireTimeSlice, nullptr, nullptr},
    {"XrayTimeSlice", XrayTimeSlice, nullptr, nullptr},
    {"AboutCallback", nullptr, nullptr, AboutCallback},
    {"ExitCallback", nullptr, nullptr, ExitCallback},
    {"CommSetUpCallback", nullptr, nullptr, CommSetUpCallback},
    {"AspirationChange", AspirationChange, nullptr, nullptr},
    {"DelayChange", DelayChange, nullptr, nullptr},
    {"WashChange", WashChange, nullptr, nullptr},
    {"UpdateAspiration", UpdateAspiration, nullptr, nullptr},
    {"UpdateDelay", UpdateDelay, nullptr, nullptr},
    {"UpdateWash", UpdateWash, nullptr, nullptr},
    {"RefreshAll", RefreshAll, nullptr, nullptr},
    {"CloseSetUpPanel", CloseSetUpPanel, nullptr, nullptr},
    {"CancelSetUp", CancelSetUp, nullptr, nullptr},
};

int TamselMain(int argc, char *argv[]) {
    (void)argc;
    if (InitCVIRTE(nullptr, argv, nullptr) == 0)
        return -1;
    Cls();
    GetProjectDir(ProjectDir);
    RegisterCallbacks(CALLBACKS, (int)(sizeof CALLBACKS / sizeof CALLBACKS[0]));
    MainPanelHandle = LoadPanel(0, PANEL_RESOURCE, MAIN_PANEL);
    if (MainPanelHandle < 0)
        return -1;
    SetUpPanelHandle = LoadPanel(MainPanelHandle, PANEL_RESOURCE, SETUP_PANEL);
    if (SetUpPanelHandle < 0)
        return -1;
    DisplayPanel(MainPanelHandle);
    for (const TimerRow &row : ROWS) {
        SetCtrlAttribute(MainPanelHandle, row.valueControl, ATTR_DIMMED, 1);
        SetRowLamp(row, VAL_YELLOW);
        RowLeftBehindOf(row) = 0;
    }
    FirstTick = 1;
    RunUserInterface();
    CloseDv3(Dv3ComNo);
    Delay(0.2);
    return 0;
}
