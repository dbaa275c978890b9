// The serial port to the TNC: open and set-up at start (main thread), writes to the TNC
// (main thread and client sessions in remote control), and the close (main thread at
// shutdown, or the receive thread after too many read errors).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/console_text.h"
#include "platform/serial.h"
#include "tnc/tnc.h"
#include "tnc/tnc_internal.h"

namespace {
constexpr unsigned kReadComStack = 16384;  // stack size asked for ReadCom
constexpr long kStartWaitMs = 500;         // how long AsyncOpen waits for ReadCom to run
// The tone of a serial port that cannot be opened.
constexpr unsigned kOpenFailedHz = 500;
constexpr unsigned kOpenFailedMs = 200;
// Starts ReadCom and waits for its start signal. 0, noSignal when the signal cannot be made,
// or -3 when it did not come.
int StartReceiver(int noSignal) {
  _hevStarted = new (std::nothrow) EventSemaphore(false);
  if (_hevStarted == nullptr) return noSignal;
  StartThread(ReadCom, kReadComStack, &COMx);
  if (_hevStarted->Wait(kStartWaitMs) != 0) {
    fprintf(stderr, "COM thread did not start.\n");
    fflush(stderr);
    return -3;
  }
  ULONG posts;
  _hevStarted->Reset(&posts);
  return 0;
}

}  // namespace

BOOL SerialDevicePath(const char* name, char* out, size_t outSize) {
  // "COM" and a number from 1 up, written without leading zeros.
  const char* digits = name + 3;
  bool com = strncmp(name, "COM", 3) == 0 && digits[0] >= '1' && digits[0] <= '9' &&
             strlen(digits) <= 4 && strspn(digits, "0123456789") == strlen(digits);
  int n;
  if (com) {
    n = snprintf(out, outSize, "/dev/ttyS%d", atoi(digits) - 1);
  } else {
    n = snprintf(out, outSize, "%s", name);
  }
  return n >= 0 && static_cast<size_t>(n) < outSize ? TRUE : FALSE;
}

std::string OpenFailureText(const char* name, const char* path, int err) {
  std::string text = strerror(err);
  switch (err) {
    case EACCES:
    case EPERM:
      text += ": run as a member of group dialout (or the group that owns ";
      text += path;
      text += ")";
      break;
    case ENOENT:
      if (strcmp(name, path) != 0) {
        text += " (";
        text += name;
        text += " is ";
        text += path;
        text += ")";
      } else {
        text += ": is the adapter plugged in? /dev/serial/by-id/ lists the serial adapters";
      }
      break;
    case ENXIO:
    case ENODEV:
      text += ": ";
      text += path;
      text += " names no serial port that is there";
      break;
    case EBUSY:
      text += ": another program holds ";
      text += path;
      text += " (a terminal program, ModemManager)";
      break;
    case ENOTTY:
      text += ": ";
      text += path;
      text += " is no serial port";
      break;
    default:
      break;
  }
  return text;
}

int AsyncOpen(const char* szPort) {
  char path[sizeof COMx.name];
  size_t len = strlen(szPort);
  if (len >= sizeof COMx.name || !SerialDevicePath(szPort, path, sizeof path)) {
    // The name field cannot hold it; opening a cut name could open another device.
    fprintf(stderr, "Error %s COM port not available, RC=%d\n", szPort, ENAMETOOLONG);
    fprintf(stderr, "%s: %s\n", EscapeConsoleText(szPort).c_str(), strerror(ENAMETOOLONG));
    fflush(stderr);
    Beep(kOpenFailedHz, kOpenFailedMs);
    return -1;
  }
  memcpy(COMx.name, szPort, len + 1);
  COMx.baud = linkConfig.baud;
  COMx.stopbits = 0;
  COMx.parity = 0;
  COMx.databits = 8;
  COMx.brk = 0;

  HFILE opened = 0;
  APIRET rc = SerialOpen(path, &opened);
  COMx.hCOM = opened;
  if (rc != 0) {
    fprintf(stderr, "Error %s COM port not available, RC=%u\n", COMx.name, rc);
    fprintf(stderr, "%s: %s\n", COMx.name,
            OpenFailureText(COMx.name, path, static_cast<int>(rc)).c_str());
    fflush(stderr);
    Beep(kOpenFailedHz, kOpenFailedMs);
    return -1;
  }
  int setup = SetupComPort(&COMx);
  if (setup != 0) {
    fprintf(stderr, "error in setting up COM port rc=%d\n", setup);
    if (setup > 0)
      fprintf(stderr, "%s: %s\n", COMx.name, OpenFailureText(COMx.name, path, setup).c_str());
    fflush(stderr);
    return -2;
  }

  RememberOpenedPath(path);
  return StartReceiver(-1);
}

int OpenTcpLink() {
  snprintf(COMx.name, sizeof COMx.name, "%s", linkConfig.device.c_str());
  // ReadCom makes the first connect: a TNC that is not there yet holds up nothing.
  return StartReceiver(-3);
}

int SetupComPort(ComStruct* COM) {
  printf("handle=%d\n", COM->hCOM.load());

  APIRET rc = SerialSetBitRate(COM->hCOM, COM->baud);
  if (rc != 0) {
    fflush(stdout);
    return static_cast<int>(rc);
  }
  printf("DataBits=%d  Parity=%d  Stop=%d  Break=%d\n", COM->databits, COM->parity, COM->stopbits,
         COM->brk);
  rc = SerialSetLineControl(COM->hCOM, COM->databits, COM->parity, COM->stopbits, COM->brk);
  printf("Returned %u\n", rc);
  fflush(stdout);
  if (rc != 0) return static_cast<int>(rc);

  uint16_t comError = 0;
  SerialSetModemControl(COM->hCOM, 0x03, 0x00, &comError);  // DTR and RTS on; not checked
  return 0;
}

int AsyncClose() {
  // The layer refuses every later call on the handle, so a port closed by the receive
  // thread is not closed again at shutdown and later writes fail with EBADF.
  SerialClose(COMx.hCOM);
  return 0;
}

APIRET WriteCom(HFILE hCom, const char* cp) {
  ULONG written;
  return SerialWrite(hCom, cp, static_cast<ULONG>(strlen(cp)), &written, kTncWriteDeadlineMs);
}
