// Tamsel setup utility: start-up and the operator interface.
#ifndef TAMSEL_TAMSEL_H
#define TAMSEL_TAMSEL_H

#include "runtime.h"

// Panels and controls of the panel resource Tamsel.uir, by the numbers written in it.
enum {
    MAIN_PANEL = 1,
    SETUP_PANEL = 2,
};
enum {                    // main panel
    ASPIRATION_VALUE = 2, // value controls show the unit's count / 10
    DELAY_VALUE = 3,
    WASH_VALUE = 4,
    ASPIRATION_LAMP = 6, // status lamps: yellow unconfirmed, green confirmed by the unit
    DELAY_LAMP = 7,
    WASH_LAMP = 8,
    ASPIRATION_WRITE = 9,
    DELAY_WRITE = 10,
    WASH_WRITE = 11,
    REFRESH = 12,
    START_UP_TIMER = 13,
    TIMEOUT_TIMER = 14,
};
enum { // communication setup panel
    SETUP_OK = 2,
    COM_PORT_RING = 3, // entry i < SETUP_PORT_COUNT stands for serial port i + 1 as it stands;
                       // after them an entry for the own device of each port bound to another,
                       // then one for each serial device present that no port stands for
    SETUP_CANCEL = 4,
};
enum { SETUP_PORT_COUNT = 4 };

// Handles of the two panels, set by TamselMain.
extern int MainPanelHandle;
extern int SetUpPanelHandle;

// The program: loads the panels, makes first contact with the unit shortly after the window
// shows, and runs until the window is closed or Exit is chosen. 0 after a normal end; -1 when the
// run-time cannot start or a panel cannot be loaded. (The process entry point hands its
// arguments here.)
int TamselMain(int argc, char *argv[]);

#endif
