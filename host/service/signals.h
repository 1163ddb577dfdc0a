// The signals that stop the host: SIGINT (Ctrl-C), SIGTERM (a service
// manager, kill) and SIGHUP (the terminal or ssh connection closed) all ask
// for a clean stop; a second one ends the host at once, after putting the
// terminal back. SIGPIPE is ignored, so a closed standard output only makes
// writes to it fail. SIGTTOU, SIGTTIN and SIGTSTP are ignored: terminal job
// control (a background start, Ctrl-Z) never stops the PLC. SIGUSR1 asks
// for a program swap. Installed by the main thread.
#pragma once

namespace host {

void install_stop_signals();
// A stop signal has come.
bool stop_requested();
// SIGUSR1 (a request to swap to the newer build of the library) came since
// the last call; clears it.
bool take_swap_request();
// Its name ("SIGTERM"), or "" when none came.
const char *stop_signal_name();

}  // namespace host
