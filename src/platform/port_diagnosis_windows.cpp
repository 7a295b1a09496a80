// Why a port's device cannot be opened, on Windows: the open's system error code, and the device
// manager's problem code for a port whose driver is missing or refuses its device.
#include "platform_os.h"
#include "port_diagnosis.h"

#include <QString>

// initguid.h first: devguid.h then defines the device classes' GUIDs instead of declaring them.
#include <windows.h>

#include <initguid.h>

#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

namespace {

// "COM7" of "\\.\COM7"; empty for a name that is no COM port.
QString ComName(const std::string &path) {
    const QString device = SerialDeviceName(path);
    const QString prefix = QStringLiteral("\\\\.\\");
    return device.startsWith(prefix) ? device.mid(prefix.size()) : QString();
}

// The device manager's problem code for the port called com, 0 when it reports none. A port's
// device keeps its COM name in its registry key while its driver cannot start it, so the name
// finds the device whose problem keeps the port away.
unsigned long PortProblem(const QString &com) {
    if (com.isEmpty())
        return 0;
    HDEVINFO ports = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (ports == INVALID_HANDLE_VALUE)
        return 0;
    unsigned long problem = 0;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD index = 0; !problem && SetupDiEnumDeviceInfo(ports, index, &device); index++) {
        HKEY key = SetupDiOpenDevRegKey(ports, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[32] = {}; // "COM256" and more; one character stays NUL whatever is stored
        DWORD size = sizeof name - sizeof name[0];
        DWORD type = 0;
        const bool named =
            RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ;
        RegCloseKey(key);
        ULONG status = 0, code = 0;
        if (named && com.compare(QString::fromWCharArray(name), Qt::CaseInsensitive) == 0 &&
            CM_Get_DevNode_Status(&status, &code, device.DevInst, 0) == CR_SUCCESS &&
            (status & DN_HAS_PROBLEM))
            problem = code;
    }
    SetupDiDestroyDeviceInfoList(ports);
    return problem;
}

} // namespace

// As QSerialPort opens a port: read and write, overlapped, shared with no one.
int RefusedOpenError(const std::string &path) {
    const QString device = SerialDeviceName(path);
    HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t *>(device.utf16()), GENERIC_READ | GENERIC_WRITE,
                    0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    CloseHandle(handle);
    return 0;
}

// Windows gives every account every COM port: a refused open is another opener, whom Windows
// does not name.
std::string DiagnoseOpenFailure(const std::string &path, int systemError) {
    switch (systemError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        if (const unsigned long problem = PortProblem(ComName(path)))
            return "not present: Windows reports a problem with its device (code " +
                   std::to_string(problem) +
                   "): its driver is missing or refuses it (newer drivers refuse old PL2303 "
                   "chips); see Device Manager";
        return "not present";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case OPEN_ERROR_HELD:
        return "in use by another program";
    default:
        return std::string();
    }
}
