// Ctrl-C (SIGINT) and SIGTERM ask a run to stop: the handler only records
// the signal, and the run's loop looks at it after every event, so the run
// ends where it stands, halts its adapters, closes its files and reports
// what it did. A second signal ends the process at once.
//
// The handlers are the program's first act, so that a signal that comes
// while a command is still being set up is kept for its run rather than
// ending the process by the default action. A command that never looks at
// the flag gives the signals their default action back.
#pragma once

namespace vornix::tool {

// Installs the handlers.
void catch_stop_signals();
// For a command that never looks: the default action again, and a signal
// that came already ends the process now.
void release_stop_signals();
bool stop_requested();
// The signal that asked, 0 when none did.
int stop_signal();
// The exit status of a run that a signal stopped: 128 + the signal.
int stopped_exit_status();
const char* stop_signal_name();

} // namespace vornix::tool
