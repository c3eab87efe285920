// SIGTERM, SIGINT and SIGHUP start the orderly shut-down. The handler only
// writes the signal number into a pipe; the main thread reads it while it
// waits (sleeping, or reading the console) and runs the shut-down itself,
// in an ordinary thread context. SIGPIPE is ignored.
#pragma once

// Installs the handlers and makes the pipe the console reads' wake
// descriptor; called once, first thing at start-up.
void setUpSignals();

// Waits at most ms milliseconds (0: only looks) for a caught stop signal;
// answers its number, or 0 when none came.
int waitForStopSignal(int ms);

// Readable while a caught stop signal waits to be taken; -1 before
// setUpSignals. For waits that also watch other descriptors.
int stopSignalDescriptor();
