#!/usr/bin/env python3
"""The missing bytes of a file as a plain set of byte offsets: the reference
the gap list is checked against.

Reads one operation a line from standard input and prints one answer line
for each:
  add S E       bytes S .. E-1 become missing     -> the missing ranges
  fill S E      bytes S .. E-1 become present     -> the missing ranges
  isect S E     the missing ranges inside [S, E)
  overlaps S E  1 when a byte of [S, E) is missing, else 0
  missing S E   how many bytes of [S, E) are missing
A range with E <= S holds no byte. Ranges print as "S-E" (end exclusive)
in ascending order, separated by blanks; "-" stands for none.
"""
import signal
import sys


def ranges(offsets):
    out = []
    for b in sorted(offsets):
        if out and out[-1][1] == b:
            out[-1][1] = b + 1
        else:
            out.append([b, b + 1])
    return " ".join("%d-%d" % (s, e) for s, e in out) or "-"


def main():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    missing = set()
    answers = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        op, s, e = words[0], int(words[1]), int(words[2])
        span = range(s, e)
        if op == "add":
            missing.update(span)
            answers.append(ranges(missing))
        elif op == "fill":
            missing.difference_update(span)
            answers.append(ranges(missing))
        elif op == "isect":
            answers.append(ranges(missing.intersection(span)))
        elif op == "overlaps":
            answers.append("1" if any(b in missing for b in span) else "0")
        elif op == "missing":
            answers.append(str(sum(1 for b in span if b in missing)))
        else:
            sys.exit("unknown operation " + op)
    sys.stdout.write("\n".join(answers) + "\n")


if __name__ == "__main__":
    main()
