// The port setting file TAMSEL.INI: reading the port and the bindings at start, writing them back.
//
// Format, as written:
//     [Port]\r\n
//     COMNO=<port>\r\n
//     COM<n>=<device>\r\n     one line for each of ports 1..4 bound to a device of the operator's
// The reader also takes LF and CR CR LF line ends; lines before "[Port]" are ignored and the
// first "key=value" line after it decides the port. The bindings come after that line, where a
// reader that stops at the port number never looks, and a file without them is only the section
// and the port number. The serial service owns the bindings: the reader hands them to it, the
// writer takes them back from it.
#include "inifile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char INI_FILE_NAME[] = "TAMSEL.INI";
static const char INI_SECTION[] = "[Port]";
static const char INI_KEY[] = "COMNO";
static const char INI_BINDING_KEY[] = "COM"; // followed by the port's digit
static const char INI_BLANKS[] = " \t";
static const char INI_READ_TITLE[] = "Read INI file";
static const char INI_UPDATE_TITLE[] = "Update INI file";
static const char INI_FILE_ERROR[] = "File error seen, check pc";

enum {
    INI_DEFAULT_COM_NO = 2,
    INI_MIN_COM_NO = 1,
    INI_MAX_COM_NO = 4,
    INI_LINE_SIZE = 255, // one read takes at most 254 characters; a longer line comes in pieces
    // The longest line written, "COM<n>=" (5), the longest binding and "\r\n", with the NUL: a
    // binding line is read whole or not at all.
    INI_BINDING_LINE_SIZE = 5 + INI_LONGEST_BINDING + 2 + 1,
    // The part of the file looked at: the file as written is 17 bytes, and a huge one must not
    // hold up start-up. A file is read as if it ended here.
    INI_READ_LIMIT = 64 * 1024,
};

// Each port's binding as one read finds it, "" for none; index 0 is unused.
typedef char IniBindings[INI_MAX_COM_NO + 1][INI_LONGEST_BINDING + 1];

char ProjectDir[MAX_PATHNAME_LEN];
// Full path of TAMSEL.INI; empty until formed (or after ProjectDir proved too long to join).
static char IniFilePath[MAX_PATHNAME_LEN];

// Joins ProjectDir and the file name into IniFilePath. 0 when there is no program directory (it
// could not be taken) or the result would not fit: the path is then empty, never relative or
// truncated, so no other file is ever read or replaced.
static int FormIniFilePath(void) {
    if (ProjectDir[0] == '\0') {
        IniFilePath[0] = '\0';
        return 0;
    }
    return MakePathname(ProjectDir, INI_FILE_NAME, IniFilePath) == 0;
}

// 1 when the line's text is exactly "[Port]": CRs and LFs leading the line are skipped and the
// text ends at the next CR or LF. Works on the C string only: bytes after a NUL are not looked at.
static int IsSectionLine(const char *line) {
    const char *text = line + strspn(line, "\r\n");
    size_t length = strcspn(text, "\r\n");
    return length == sizeof INI_SECTION - 1 && strncmp(text, INI_SECTION, length) == 0;
}

// Splits a line after the section line at its first '=' (leading '=' skipped). 0 when the line
// has no '=' or nothing between it and the line feed: it is passed over. Otherwise 1, and
// *comNo is the port it names, or 0 when the key is not exactly "COMNO" or the number is not 1..4.
static int ParseKeyLine(const char *line, int *comNo) {
    const char *key = line + strspn(line, "=");
    size_t keyLength = strcspn(key, "=");
    if (key[keyLength] != '=')
        return 0;
    const char *value = key + keyLength + 1;
    if (strcspn(value, "\n") == 0)
        return 0;
    *comNo = 0;
    if (keyLength != sizeof INI_KEY - 1 || strncmp(key, INI_KEY, keyLength) != 0)
        return 1;
    // strtol stops at the CR or LF that ends the value. The range is checked on the long, before
    // narrowing: a huge value must not wrap into 1..4.
    long number = strtol(value, nullptr, 10);
    if (number >= INI_MIN_COM_NO && number <= INI_MAX_COM_NO)
        *comNo = (int)number;
    return 1;
}

// Reads the next line, or the next piece of a longer one, into line (lineSize characters).
// 0 at the end of the file, or of the part of it that is looked at. *length: the bytes read.
// *cutShort: the line has no line end because the file (or that part) ends there. feof alone
// misses a last line that exactly fills one read, since fgets then stops without looking past it;
// and a NUL in the line hides its line feed from the string functions, so the length read comes
// from the position.
static int ReadIniLine(FILE *file, char *line, int lineSize, long *length, int *cutShort) {
    long start = ftell(file);
    if (start < 0 || start >= INI_READ_LIMIT)
        return 0;
    // fgets reads one character less than it is given room for.
    long room = INI_READ_LIMIT - start + 1;
    if (fgets(line, room < lineSize ? (int)room : lineSize, file) == nullptr)
        return 0;
    *length = ftell(file) - start;
    if (*length < 1) {
        *cutShort = feof(file);
        return 1;
    }
    *cutShort = 0;
    if (line[*length - 1] != '\n') {
        int next = start + *length >= INI_READ_LIMIT ? EOF : getc(file);
        *cutShort = next == EOF;
        if (next != EOF)
            ungetc(next, file);
    }
    return 1;
}

// Reads the port from an open file. 0 when there is no "[Port]" line, the decisive line is bad,
// or the end of the file was met first: a file whose last line has no line end is treated as
// cut short, even when that line looks complete.
static int ReadIniComNo(FILE *file, int *comNo) {
    char line[INI_LINE_SIZE];
    long length = 0;
    int found = 0;
    int cutShort = 0;
    while (!found && ReadIniLine(file, line, sizeof line, &length, &cutShort))
        found = IsSectionLine(line);
    if (!found || cutShort)
        return 0;
    int decided = 0;
    while (!decided && ReadIniLine(file, line, sizeof line, &length, &cutShort))
        decided = ParseKeyLine(line, comNo);
    return decided && !cutShort && *comNo != 0;
}

// 1 when the first length characters of text are all printable: a device name from the file is
// text others may have written, and a control character would break the file's lines or what
// the operator is shown.
static int IsPlainDeviceText(const char *text, size_t length) {
    for (size_t i = 0; i < length; i++)
        if ((unsigned char)text[i] < 0x20 || text[i] == 0x7F)
            return 0;
    return 1;
}

// The port a binding key names ("COM2", "com2"; blanks after it already cut off), or 0.
static int BindingKeyPort(const char *key, size_t keyLength) {
    const size_t prefixLength = sizeof INI_BINDING_KEY - 1;
    if (keyLength != prefixLength + 1)
        return 0;
    for (size_t i = 0; i < prefixLength; i++)
        if ((key[i] & ~0x20) != INI_BINDING_KEY[i])
            return 0;
    int port = key[prefixLength] - '0';
    return port >= INI_MIN_COM_NO && port <= INI_MAX_COM_NO ? port : 0;
}

// Takes a whole line "COM<n>=<device>" (n 1..4) as the binding of port n, unless that port has
// one already: the first line for a port counts. A NUL, a control character, an empty device or
// one too long to keep makes the line no binding at all; whether the device is a serial line is
// the serial service's to decide when the binding is used.
static void ParseBindingLine(const char *line, long length, IniBindings bindings) {
    if ((size_t)length != strlen(line))
        return;
    size_t keyLength = strcspn(line, "=\r\n");
    if (line[keyLength] != '=')
        return;
    const char *device = line + keyLength + 1;
    while (keyLength > 0 && strchr(INI_BLANKS, line[keyLength - 1]) != nullptr)
        keyLength--;
    int port = BindingKeyPort(line, keyLength);
    device += strspn(device, INI_BLANKS);
    size_t deviceLength = strcspn(device, "\r\n");
    const char *lineEnd = device + deviceLength;
    if (port == 0 || deviceLength == 0 || strspn(lineEnd, "\r\n") != strlen(lineEnd) ||
        !IsPlainDeviceText(device, deviceLength) || deviceLength > INI_LONGEST_BINDING ||
        bindings[port][0] != '\0')
        return;
    snprintf(bindings[port], sizeof bindings[port], "%.*s", (int)deviceLength, device);
}

// Reads the bindings that follow the port number, up to the next section line. Only whole lines
// count: a piece of a line longer than the longest one written, or a last line the file cuts
// short, may be a device name cut anywhere.
static void ReadIniBindings(FILE *file, IniBindings bindings) {
    char line[INI_BINDING_LINE_SIZE];
    long length = 0;
    int cutShort = 0;
    int atLineStart = 1;
    while (ReadIniLine(file, line, sizeof line, &length, &cutShort)) {
        if (atLineStart && line[0] == '[')
            return;
        int whole = length > 0 && line[length - 1] == '\n';
        if (atLineStart && whole && !cutShort)
            ParseBindingLine(line, length, bindings);
        atLineStart = whole;
    }
}

// Reads the file: 1 with the port and the bindings, 0 when it gives no port (see GetIniFileComNo).
static int ReadIniFile(int *comNo, IniBindings bindings) {
    // Binary mode: the parser handles CRs itself, and no platform ends a read early at a Ctrl-Z.
    // Anything but a regular file (a FIFO, a link to a device) counts as one that cannot be opened.
    FILE *file = OpenFileForReading(IniFilePath);
    if (file == nullptr)
        return 0;
    int ok = ReadIniComNo(file, comNo);
    if (ok)
        ReadIniBindings(file, bindings);
    fclose(file);
    return ok;
}

int GetIniFileComNo(int *out) {
    *out = INI_DEFAULT_COM_NO;
    IniBindings bindings = {};
    int ok = 1;
    long size = 0;
    int status = FormIniFilePath() ? GetFileInfo(IniFilePath, &size) : -1;
    if (status < 0)
        MessagePopup(INI_READ_TITLE, INI_FILE_ERROR);
    int comNo = 0;
    if (status > 0) {
        ok = ReadIniFile(&comNo, bindings);
        if (ok)
            *out = comNo;
        else
            memset(bindings, 0, sizeof bindings);
    }
    // A binding the serial service refuses (no serial device) stays stored there, so the file
    // keeps it until the operator chooses again.
    for (int port = INI_MIN_COM_NO; port <= INI_MAX_COM_NO; port++)
        BindComPort(port, bindings[port]);
    if (status == 0)
        UpdateIniFile(INI_DEFAULT_COM_NO);
    return ok;
}

int IniFileKeepsBinding(const char *device) {
    if (device == nullptr)
        return 0;
    size_t length = strlen(device);
    return length == 0 || (length <= INI_LONGEST_BINDING && IsPlainDeviceText(device, length) &&
                           strchr(INI_BLANKS, device[0]) == nullptr);
}

int UpdateIniFile(int comNo) {
    long size = 0;
    if ((IniFilePath[0] == '\0' && !FormIniFilePath()) || GetFileInfo(IniFilePath, &size) < 0) {
        MessagePopup(INI_UPDATE_TITLE, INI_FILE_ERROR);
        return 0;
    }
    // "[Port]\r\nCOMNO=" (14), an int (11), "\r\n"; then per binding line at most the line
    // buffer's size less its NUL; and the NUL.
    char text[32 + INI_MAX_COM_NO * (INI_BINDING_LINE_SIZE - 1)];
    int length = snprintf(text, sizeof text, "[Port]\r\nCOMNO=%i\r\n", comNo);
    for (int port = INI_MIN_COM_NO; port <= INI_MAX_COM_NO; port++) {
        char device[INI_LONGEST_BINDING + 1];
        if (GetComPortBinding(port, device, sizeof device) == 0 && device[0] != '\0' &&
            IniFileKeepsBinding(device))
            length += snprintf(text + length, sizeof text - (size_t)length, "COM%d=%s\r\n", port,
                               device);
    }
    return ReplaceFileText(IniFilePath, text, length) == 0;
}
