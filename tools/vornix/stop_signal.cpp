/*
 * One process-wide variable links the handler, which writes the signal number, to the query
 * functions, which read it; they report nothing until catch_stop_signals() has installed the
 * handler.
 */
#include "tools/vornix/stop_signal.h"

#include <signal.h>

namespace vornix::tool {

namespace {

// This type can be written by a handler while the interrupted code reads it.
volatile sig_atomic_t requested_signal = 0;

extern "C" void record_signal(int signal_number) { requested_signal = signal_number; }

} // namespace

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    // The first signal is ours; the handler then reverts to the default.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return requested_signal != 0; }

int stop_signal() { return requested_signal; }

// SIGINT, number 2, gives 130.
int stopped_exit_status() { return 128 + requested_signal; }

const char* stop_signal_name()
{
    switch (requested_signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

} // namespace vornix::tool
