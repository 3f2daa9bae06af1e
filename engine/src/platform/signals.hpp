#pragma once
// The daemon's stop flag: the only process-wide mutable state of the engine.
// SIGINT and SIGTERM set it; the daemon loop polls it at least every 200 ms.
namespace qbt::platform {

// Sets the stop flag (release) and nothing else: safe inside a signal handler.
void handle_stop_signal(int signal_number);

// Installs handle_stop_signal for SIGINT, then SIGTERM: empty mask,
// SA_RESTART. Failures are ignored: the default action still ends the process.
void install_stop_handlers();

// The stop flag, read with acquire ordering. Once set it stays set.
bool stop_requested();

}  // namespace qbt::platform
