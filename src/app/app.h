// The program on top of the rooms: the command line, start-up, the console loop, the
// statistics report and the orderly shutdown. Main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/globals.h"

// Reads argv into *out, over base when given (the configuration file's values: an option on
// the line replaces the file's value; the first --igate-server or --listen on the line
// replaces the file's whole list), else over the defaults. FALSE, with the reason in *error,
// for an unknown option, a speed that is not one of 1200, 2400, 4800, 9600, 19200, 38400,
// 57600 or 115200, a tcp: device or an --igate-server whose HOST:PORT does not parse, an
// --aprsis-port that is not 1 to 65535, --max-clients not 1 to 1000, --report not each,
// summary or none, --listen that is no IPv4 or IPv6 address, --status that is no ADDR:PORT,
// --server-id that is not 1 to 32 letters, digits, '-', '_' or '.',
// an --igate-call that is no call (1-6 upper-case letters and digits, optional -SSID 1-15) or
// one without --igate-passcode (digits, or -1) or the other way round, or an option without
// its value. --help, -h and --version anywhere win over everything else. With --igate-call
// and no --igate-server, igateServers is {"rotate.aprs2.net:14580"}. With checkIgate FALSE the
// igate's call and passcode are not checked, nor the default server put in (the first look at
// the line, for its --config, before the file can give the rest). Pure; main thread.
BOOL ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error,
                      const CommandLine* base = nullptr, BOOL checkIgate = TRUE);

// Prints the usage text of --help to standard output.
void PrintUsage();
// What ReadConfiguration found of the configuration file.
struct ConfigurationRead {
  std::string path;          // the file read; empty: none
  BOOL holdsSecret = FALSE;  // it holds the igate passcode or a fallback password
};
// The command line laid over the configuration file it asks for (--config FILE, a missing one
// is an error; else the installed file when it exists; none with --no-config), and the checks
// that need both (the port). With --help or --version on the line, only the line is read.
// FALSE with the reason in *error.
BOOL ReadConfiguration(int argc, char** argv, CommandLine* line, ConfigurationRead* config,
                       std::string* error);
// Copies what the operator asked for into the rooms' settings (linkConfig, uplinkConfig,
// consoleConfig, clientsConfig, statusServerId), before any thread starts.
void ApplySettings(const CommandLine& line);
// Start-up from the port to "Server start": the history read back, the shared state, the
// listeners, the TNC link and init.tnc, the dispatcher, the uplink, the history saver, the
// service manager's readiness. 0, or -1 after the failed step's message.
int StartServer(const CommandLine& line, const ConfigurationRead& config);
// A reload's higher client limit (clients, 1 to kMaxClientsLimit, above the one in force): the
// limit asked for becomes clients, the open-file limit is raised to what they need as at the
// start (with the same warning when the hard limit is lower), and the session table grows to
// the clients served. Returns the table's size now. Main thread.
int RaiseClientLimit(int clients);
// With the report modes summary and none, one line on os naming the optional files of the
// working directory that cannot be read: welcome.txt, and init.tnc and restore.tnc unless the
// link is KISS over TCP (which sends neither). Nothing in the mode each, where every failed
// open says "Can't open NAME" as it happens. Main thread, at start-up.
void ReportMissingOptionalFiles(FILE* os);
// SIGINT and SIGTERM stop the server as the key q does; SIGHUP reloads the configuration
// (ReloadConfiguration); SIGUSR1 prints the statistics as the key s does (each handler only
// sets a flag that the console loop reads).
void InstallSignals();
// The console loop, until the key q or a stop signal; then it says which one stopped the
// server ("Stopping: key q", "Stopping: SIGTERM", "Stopping: SIGINT").
void RunConsoleLoop();
// The orderly shutdown; returns 0, the exit status.
int Shutdown();

// The whole program: start-up, console loop, shutdown. Returns 0 or -1 (the exit status).
// SIGINT and SIGTERM stop it as the key q does; SIGHUP reloads the configuration; SIGUSR1
// prints the statistics as the key s does (each handler only sets a flag that the console
// loop reads).
int ServerMain(int argc, char** argv);
// Writes the statistics report to os and flushes it.
void PrintStats(FILE* os);
// The report's line of the APRS-IS port: duplicates dropped, unique lines, and the lines of
// its sessions not relayed by reason. Nothing without that port. Main thread.
void PrintAprsIsStats(FILE* os);
// One watchdog step of the console loop: counts the tick and, on a check, warns when fewer
// than two serial line ends were seen. Returns TRUE when it warned (the caller has printed
// the warning and the report through the given streams). With the report mode each the
// warning is "No serial port activity." and the statistics report, at every such check; with
// summary and none it is "No TNC activity for PERIOD" (WatchdogPeriodWords) once when the
// quiet starts, no report, and "TNC traffic again" on err on the tick after the next line end.
// Console loop.
BOOL WatchdogTick(FILE* err, FILE* out);
// The watchdog's period (settings.watchdogTicks console ticks) in words: "2 min", rounded to
// whole minutes, or "N s" (rounded up) under a minute.
std::string WatchdogPeriodWords();
// TRUE when the console loop runs an expiry pass on a tick at secondsPastMinute whose
// previous tick was at lastSec.
BOOL ExpiryDue(int lastSec, int secondsPastMinute);

// app/reload.cc: the reload of SIGHUP.
// A setting of the configuration file that differs between two readings.
struct SettingChange {
  const char* name;  // its key in the file, as "tnc.device" or "console.report"
  BOOL live;         // TRUE: a reload puts it in force; FALSE: it waits for the next start
  const char* why;   // a key that is live for other changes: why this one waits; else null
};
// The settings that differ between was and now, in the file's order of tables and keys. Live:
// console.report, console.timestamps; the igate's call, passcode, server, filter and beacon, unless
// the igate is turned on or off (the call empty on one side only); the beacon on RF
// (beacon.rf_text, rf_path, rf_interval_min); status.listen; clients.max when it goes up. Every
// other key of the file needs a restart. Pure; any thread.
std::vector<SettingChange> ChangedSettings(const CommandLine& was, const CommandLine& now);
// Keeps the command line of the start (argc words of argv) for the reloads, and line as the
// settings in force. Main thread, before the console loop.
void RememberStart(int argc, char** argv, const CommandLine& line);
// Reads the configuration file and the command line of the start again (the line still wins)
// and puts the live settings that changed in force: the igate logs in again when its login
// changed, the transmitter takes the new call and beacon on RF, the status page moves
// (MoveStatusServer), the session table grows to a higher client limit (RaiseClientLimit).
// Says "Reload: configuration FILE read; N settings changed (NAMES)" on out, and on err one
// line "Reload: NAMES changed; it takes effect at the next start" for the changes that need a
// restart (their old values stay), with the reasons of the keys live for other changes in
// parentheses at its end. A status page that cannot move stays where it was and is not counted.
// A file with a fault changes nothing: "Reload: FILE:LINE: what; nothing changed" on err.
// Returns the number of settings put in force, or -1 for a fault. Main thread (the console
// loop).
int ReloadConfiguration(FILE* out, FILE* err);
