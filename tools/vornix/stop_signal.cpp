#include "tools/vornix/stop_signal.h"

#include <signal.h>

namespace vornix::tool {

namespace {

// This type can be written by a handler while the interrupted code reads it.
volatile sig_atomic_t requested_signal = 0;

extern "C" void record_signal(int signal_number) { requested_signal = signal_number; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

bool ours(int signal_number)
{
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    return now.sa_handler == record_signal;
}

} // namespace

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    // The first signal is ours; the handler then reverts to the default.
    // A wait in poll() ends on a signal all the same.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigset_t caught;
    sigemptyset(&caught);
    // Even over a signal that whoever started the program ignores (a
    // script's background job has SIGINT ignored): kill -INT stops a
    // background vornix host.
    for (int s : kStopSignals) {
        sigaction(s, &action, nullptr);
        sigaddset(&caught, s);
    }
    // A stop signal blocked by whoever started the program would wait
    // unseen until it ends.
    sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

void release_stop_signals()
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int s : kStopSignals) {
        if (ours(s)) {
            sigaction(s, &fallback, nullptr);
        }
    }
    if (requested_signal != 0) {
        raise(requested_signal);
    }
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
