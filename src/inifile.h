// The port setting file TAMSEL.INI: the port in use and the ports' bindings, kept for the next start.
#ifndef TAMSEL_INIFILE_H
#define TAMSEL_INIFILE_H

#include "runtime.h"

enum {
    // The longest device name a binding line holds: what BindComPort takes. The reader takes every
    // line the writer writes, so a binding is written only when it is read back.
    INI_LONGEST_BINDING = MAX_PATHNAME_LEN - 1,
};

// Directory of the program, where TAMSEL.INI lives. Set once by TamselMain at start.
extern char ProjectDir[MAX_PATHNAME_LEN];

// Reads the port number from TAMSEL.INI in ProjectDir; *out receives a port number on every path.
// 1: *out is the number from the file (1..4), or the default 2 when the file was missing (it is
//    then created with 2, and a failed creation is not reported) or when its status could not be
//    queried or its path formed, for a program directory that could not be taken or is too
//    long (then "Read INI file" / "File error seen, check pc" has been shown).
// 0: *out is the default 2 because the file could not be opened (or is no regular file: a FIFO
//    or a device is never opened to read), had no "[Port]" line, gave a wrong key or a number
//    outside 1..4, or ended before the decisive line was complete; only the first 64 KiB are
//    looked at, as if the file ended there. Nothing has been shown; the caller tells the
//    operator. The file is left as it was.
// Every read hands each of ports 1..4 its binding through BindComPort: the device of the first
// line "COM<n>=<device>" after the port number and before the next section (the key in any case,
// blanks around '=' ignored), and none for a port without one and after a read that returns 0.
int GetIniFileComNo(int *out);

// 1 when device can be kept as a binding and read back as it is: "" (no binding), or 1 to
// INI_LONGEST_BINDING characters, none of them a control character, the first no blank.
// 0 otherwise, and for a null device.
int IniFileKeepsBinding(const char *device);

// Replaces the content of TAMSEL.INI with "[Port]\r\nCOMNO=<comNo>\r\n" followed by a line
// "COM<n>=<device>\r\n" for each of ports 1..4 the serial service holds a binding for
// (GetComPortBinding: as stored, whether it is used or not), in port order, as rewriting it in
// place would: a writable file is updated (through a link, its target), keeping its mode and
// owner, and a missing one is created; where the folder allows it, the old text stays intact
// until the new one is complete. Forms the path from ProjectDir when GetIniFileComNo has not done
// so yet.
// 1: written. 0: not written (the file may not be written, or is no regular file); when the
// file's status could not be queried or its path formed, "Update INI file" / "File error seen,
// check pc" has been shown, otherwise nothing.
int UpdateIniFile(int comNo);

#endif
