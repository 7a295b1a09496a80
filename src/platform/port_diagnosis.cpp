// The words for why the unit behind an open port does not answer, the same on every system.
#include "port_diagnosis.h"
#include "runtime.h"

std::string ReplyCauseText(int cause) {
    switch (cause) {
    case REPLY_NONE:
        return "no answer: is the unit switched on, and is the cable a null-modem cable?";
    case REPLY_ECHO:
        return "echo: the line sends every command back (a loopback plug, or a converter that "
               "echoes)";
    case REPLY_NOT_THE_UNIT:
        return "not the unit: what answers is another device, or a unit at another speed";
    default:
        return std::string();
    }
}
