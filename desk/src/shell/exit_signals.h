// How quarnel-desk takes signals, and what its children get of that.
//
// SIGINT, SIGTERM and SIGHUP end the program through its shutdown (engine
// stopped, DNS settings restored): a handler, installed process-wide before
// the first thread starts, writes the signal's number into a pipe, and the
// thread "exit-signals" reads it, logs "<NAME> received — exiting" and asks
// the application to exit with status 0; any later one only repeats the
// request and is logged at debug level. No thread blocks these signals:
// a blocked mask is inherited by every thread started afterwards and by
// every program any of them starts (the web engine's processes, the bus
// daemons GLib starts for the window), and a bus daemon started with
// SIGTERM blocked outlived every stop meant for it.
//
// Signals this program has no use for, whose default action would end it
// without its shutdown (SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPOLL,
// SIGPWR), and SIGPIPE (a write to a reader that went away fails with EPIPE
// instead) are caught by a handler that does nothing. Caught, not ignored:
// a program started by exec gets the default action of a caught signal but
// keeps an ignored one ignored. A library that installs its own handler
// later keeps it, and one the program was started with ignored stays
// ignored. The web engine, which would take SIGUSR1 for its own thread
// suspension, is given a real-time signal for that.
#pragma once

#include <memory>
#include <string_view>

namespace quarnel::shell {

class AppHandle;

// The variable through which the web engine takes the signal it suspends
// its threads with, and the real-time signal this program gives it.
inline constexpr const char* kWebEngineSignalVariable = "JSC_SIGNAL_FOR_GC";
int web_engine_signal();

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string_view exit_signal_label(int sig);

// Installs the handlers above. Call it before any thread starts; a second
// call does nothing. Every signal it covers that arrives from here on is
// kept for watch_exit_signals.
void install_signal_handlers();

// Starts the detached thread "exit-signals": each exit signal since
// install_signal_handlers asks `app` to exit with 0, after its log line.
void watch_exit_signals(std::shared_ptr<AppHandle> app);

}  // namespace quarnel::shell
