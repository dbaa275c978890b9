// The run-time settings read from the environment at start-up (settings.cc). Main thread.
#pragma once

#include "core/globals.h"

// Reads the environment (VANTOREL_*) into settings, userDefault and passDefault; warns once
// on the error stream for a fallback value that is too long, naming only the variable.
void LoadSettings();
