// Unit tests of the device name mapping and of the command-file line reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tnc/tnc_internal.h"

namespace {

// Checks three helpers without a serial device: the message for a failed open, the mapping from
// COM names to device paths, and the reader that cuts a command file into lines. The first two are
// called directly on tables of cases. The reader goes through Lines, which wraps a byte string in
// a stream, reads until the reader returns false and hands back the lines it collected.
TEST(SerialDevicePath, OpenFailuresSayWhatToDo) {
  struct Case {
    const char* name;
    const char* path;
    // The advice depends on this error together with the name: ENOENT names the mapped path for
    // COM2 but asks about the adapter for /dev/ttyUSB0, and EIO keeps the bare system text.
    int err;
    const char* text;
  } cases[] = {
      {"COM2", "/dev/ttyS1", EACCES,
       "Permission denied: run as a member of group dialout (or the group that owns /dev/ttyS1)"},
      {"COM2", "/dev/ttyS1", ENOENT, "No such file or directory (COM2 is /dev/ttyS1)"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0", ENOENT,
       "No such file or directory: is the adapter plugged in? /dev/serial/by-id/ lists the "
       "serial adapters"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0", EBUSY,
       "Device or resource busy: another program holds /dev/ttyUSB0 (a terminal program, "
       "ModemManager)"},
      {"COM1", "/dev/ttyS0", EIO, "Input/output error"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, OpenFailureText(c.name, c.path, c.err));
}

TEST(SerialDevicePath, MapsComNamesAndKeepsPaths) {
  struct Case {
    const char* name;
    const char* path;
  };
  // The number drops by one, so COM10 gives ttyS9. A zero, a leading zero, a missing number, a
  // trailing letter or lower case leaves the name as it is.
  for (const Case& c : std::vector<Case>{{"COM1", "/dev/ttyS0"},
                                         {"COM2", "/dev/ttyS1"},
                                         {"COM10", "/dev/ttyS9"},
                                         {"COM0", "COM0"},
                                         {"COM02", "COM02"},
                                         {"COM", "COM"},
                                         {"COM2x", "COM2x"},
                                         {"com2", "com2"},
                                         {"/dev/ttyUSB0", "/dev/ttyUSB0"},
                                         {"tnc", "tnc"}}) {
    char out[64];
    ASSERT_TRUE(SerialDevicePath(c.name, out, sizeof out)) << c.name;
    EXPECT_STREQ(c.path, out) << c.name;
  }
  // The path needs 12 characters and a zero, so eight bytes must give a failure, not a shortened
  // path.
  char small[8];
  EXPECT_FALSE(SerialDevicePath("/dev/ttyUSB0", small, sizeof small));
}

std::vector<std::string> Lines(const std::string& bytes) {
  // Mode "r" means that nothing is written through the cast pointer.
  FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (bytes.empty()) f = fopen("/dev/null", "r");
  std::vector<std::string> lines;
  std::string line;
  while (ReadCommandLine(f, &line)) lines.push_back(line);
  fclose(f);
  return lines;
}

TEST(ReadCommandLine, SplitsAtLfDropsCrAndTheUnendedLastLine) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string longLine(600, 'k');
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {"\n", {""}},
                                         {"MONITOR ON\nECHO OFF\n", {"MONITOR ON", "ECHO OFF"}},
                                         {"MONITOR ON\r\nECHO OFF\r\n", {"MONITOR ON", "ECHO OFF"}},
                                         {"A\rB\n\r\n", {"AB", ""}},
                                         {"first\nno line end", {"first"}},
                                         {longLine + "\nx\n", {longLine, "x"}}}) {
    EXPECT_EQ(c.lines, Lines(c.bytes)) << c.bytes.substr(0, 40);
  }
}

}  // namespace
