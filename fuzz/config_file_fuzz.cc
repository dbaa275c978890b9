// Fuzz target: the configuration file reader on arbitrary bytes. Whatever the file holds, the
// reader never crashes; it either gives values that the command line's own checks accept, or
// a message that starts with the file's name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config_file.h"
#include "core/globals.h"

namespace {

// One file, written anew for each input.
const std::string& FilePath() {
  static const std::string path = "/tmp/vantorel-config-fuzz-" + std::to_string(getpid()) + ".toml";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(FilePath().c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  CommandLine line;
  BOOL secret = FALSE;
  std::string error;
  if (LoadConfigFile(FilePath().c_str(), &line, &secret, &error)) {
    if (line.maxClients < 1 || line.maxClients > kMaxClientsLimit) abort();
    if (line.userDefault.size() > 4 || line.passDefault.size() > 4) abort();
    for (const std::string& address : line.listen) {
      if (!IsAddressLiteral(address.c_str())) abort();
    }
  } else if (error.compare(0, FilePath().size(), FilePath()) != 0) {
    abort();
  }
  return 0;
}
