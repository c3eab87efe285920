#include "app/console_input.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

enum class Wait { input, signal, failed };

// Set when a read met the end of standard input (or failed); cleared by
// the next byte read.
std::atomic<bool> inputEnded{false};

// Readable while a read must give up (a caught stop signal); -1: none.
std::atomic<int> wakeDescriptor{-1};

// Waits until standard input has something (or its end) or a stop signal
// is caught.
Wait waitForInput() {
    for (;;) {
        pollfd watch[2] = {{0, POLLIN, 0}, {wakeDescriptor.load(), POLLIN, 0}};
        int count = watch[1].fd >= 0 ? 2 : 1;
        int r = poll(watch, static_cast<nfds_t>(count), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Wait::failed;
        }
        if (count == 2 && (watch[1].revents & POLLIN)) return Wait::signal;
        if (watch[0].revents) return Wait::input;
    }
}

// One byte of standard input: 0..255, or -1 at its end or on an error.
int readByte() {
    for (;;) {
        unsigned char c;
        ssize_t got = read(0, &c, 1);
        if (got == 1) {
            inputEnded.store(false);
            return c;
        }
        if (got < 0 && errno == EINTR) continue;
        inputEnded.store(true);
        return -1;
    }
}

} // namespace

int readConsoleLine(char* buf, int size, bool* tooLong) {
    if (tooLong) *tooLong = false;
    if (!buf || size <= 0) return 0;
    int n = 0;
    for (;;) {
        if (n == size - 1 && !tooLong) break;
        Wait w = waitForInput();
        if (w == Wait::signal) {
            for (int i = 0; i < size; ++i) buf[i] = 0;
            return -1;
        }
        if (w == Wait::failed) inputEnded.store(true);
        int c = w == Wait::input ? readByte() : -1;
        if (c < 0 || c == '\n') break;
        if (n < size - 1) {
            buf[n++] = static_cast<char>(c);
        } else {
            *tooLong = true;
            volatile int dropped = c;  // not kept anywhere
            (void)dropped;
        }
    }
    buf[n] = 0;
    if (tooLong && *tooLong) {
        for (int i = 0; i < size; ++i) buf[i] = 0;
        return 0;
    }
    return n;
}

int readKey() {
    termios saved;
    bool terminal = tcgetattr(0, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    Wait w = waitForInput();
    int key = w == Wait::input ? readByte() : -1;
    if (terminal) tcsetattr(0, TCSANOW, &saved);
    return key;
}

bool consoleInputEnded() { return inputEnded.load(); }

void setConsoleWakeDescriptor(int fd) { wakeDescriptor.store(fd); }
