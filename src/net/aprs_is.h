// Sessions that log in the APRS-IS way: recognising the login line and the comment lines the
// server sends to such sessions. Pure functions; any thread.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// What a login line "user CALL pass CODE vers NAME VERSION ..." tells. The passcode and any
// filter are never kept.
struct AprsIsLogin {
  char call[32];      // CALL, cut to 31 characters
  char software[64];  // NAME and VERSION as the line gives them, blank-separated; may be empty
};

// TRUE when line (length characters, without its line end) is a login line: the words "user",
// a call, "pass", a code and "vers", in that order and lower case, separated by blanks or tabs;
// more words may follow. The call and the software words must be printable characters. On
// TRUE, *out holds the call and the software name and version.
BOOL ParseAprsIsLogin(const char* line, size_t length, AprsIsLogin* out);

// "# logresp CALL unverified, server vantorel\r\n" into out; returns its length.
size_t ComposeLogresp(char* out, size_t outSize, const char* call);

// "# vantorel VERSION\r\n" (the version --version prints) into out; returns its length.
size_t ComposeKeepalive(char* out, size_t outSize);
