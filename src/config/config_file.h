// The configuration file (config_file.cc, toml++). Main thread, at start-up.
#pragma once

#include <string>

#include "core/globals.h"

// The configuration file read when neither --config nor --no-config is given and it exists.
extern const char kInstalledConfigFile[];
// Reads the TOML file path into *out (over what *out holds; the caller passes the defaults):
// [tnc] device kiss baud, [clients] port aprsis_port listen max, [igate] call passcode server
// filter beacon, [status] listen server_id, [console] report timestamps, [login] user_default
// pass_default. FALSE, with the reason in *error, when the file cannot be read (not a regular
// file, larger than 1 MB), for a syntax error ("FILE:LINE:COLUMN: what the parser says"), an
// unknown table or key, a value of the wrong type or out of range ("FILE:LINE: what is
// wrong"; a passcode or fallback value is never shown). *holdsSecret tells whether the file
// holds the igate passcode or a fallback password. Main thread, at start-up.
BOOL LoadConfigFile(const char* path, CommandLine* out, BOOL* holdsSecret, std::string* error);
