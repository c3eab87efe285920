// Reading the console on the main thread: one line, or one key for the
// pager. Both read standard input's descriptor directly (no stdio buffer,
// so nothing read ahead is lost between them) and return early when the
// wake descriptor turns readable (the client points it at its stop-signal
// pipe), so that the shut-down is never held up by a waiting read.
#pragma once

// Reads one line into buf, at most size - 1 characters, always terminated;
// the newline is dropped. The rest of a longer line stays for the next read,
// unless tooLong is given: the whole line is then read, the rest dropped
// (and cleared from memory, it may hold a password) and *tooLong set.
// At the end of input the line is empty. Answers the line's length, or -1
// (empty line) when a stop signal is waiting.
int readConsoleLine(char* buf, int size, bool* tooLong = nullptr);

// One key (0..255) without echo and without waiting for a newline; -1 at the
// end of input or when a stop signal is waiting.
int readKey();

// True when the last read met the end of standard input (or a read error)
// rather than an empty line; a later byte read clears it.
bool consoleInputEnded();

// The descriptor whose readiness makes a waiting read give up (-1: none).
// The signal set-up installs it before the console is read.
void setConsoleWakeDescriptor(int fd);
