// A memory stream for unit tests: what a function that writes to a FILE* wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Everything that fn writes to the stream it is given.
template <typename Fn>
std::string Captured(Fn fn) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  fn(f);
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}
