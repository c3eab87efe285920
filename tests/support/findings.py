"""The report lines of the peer and front-end scripts: one finding per line
on standard output, flushed at once so that a C++ test reading the pipe sees
each as it happens; a failure is a "FAIL <why>" line and exit status 1.
"""
import sys


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def fail(text):
    out("FAIL " + text)
    sys.exit(1)
