/*
 * Turns stop signals into bytes in a non-blocking pipe, so that the main thread can poll for them
 * and act outside the handler.
 */
#include "app/client/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/console_input.h"

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void catchStopSignal(int number) {
    // write may change errno under the interrupted code, which may be about to test it.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a signal to act on.
    (void)!write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void setUpSignals() {
    signal(SIGPIPE, SIG_IGN);
    // Without a pipe no stop handler is installed: the signals keep their former actions instead
    // of being caught and lost.
    if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = catchStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // The terminal closed: the same orderly shut-down, not a sudden end.
    sigaction(SIGHUP, &action, nullptr);
    setConsoleWakeDescriptor(signalPipe[0]);
}

int stopSignalDescriptor() { return signalPipe[0]; }

int waitForStopSignal(int ms) {
    if (signalPipe[0] < 0) return 0;
    pollfd watch = {signalPipe[0], POLLIN, 0};
    // poll takes a negative timeout as endless; here -1 becomes 0 and only looks.
    if (poll(&watch, 1, ms < 0 ? 0 : ms) <= 0) return 0;
    unsigned char byte = 0;
    return read(signalPipe[0], &byte, 1) == 1 ? byte : 0;
}
