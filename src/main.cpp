// The program's entry: everything is in ServerMain (app/server_main.cc).
#include "app/app.h"
#include "core/globals.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
