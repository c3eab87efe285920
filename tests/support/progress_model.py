#!/usr/bin/env python3
"""The crumb table of one download written out plainly: the reference the
download progress table is checked against.

Crumbs are 486,400 bytes. Reads one command a line from standard input:
  setup SIZE        a table for a file of SIZE bytes (after "gaps")
  gaps S-E ...      the file's missing ranges in gap-list order ("-": none)
  order C ...       the order of preference the table under test drew at
                    set-up; it must already be sorted
  w C D             weight of crumb C += D
  bits D 0110...    weight += D for every crumb whose bit is 1
  crumbs D OLD NEW  -D where only OLD has the bit, +D where only NEW has it
  got C             crumb C is complete
  reset C           crumb C is needed whole again
  rel S E           [S, E) is given back
  pick MAX 0110...  the next block for a peer with these crumbs: prints
                    "S-E" or "none"
  dump              prints the table the way the table under test dumps it
Ranges are half-open.
"""
import signal
import sys

CRUMB = 486400
HALF = CRUMB // 2


class Table:
    def __init__(self, size, gaps):
        self.size = size
        self.count = (size + CRUMB - 1) // CRUMB
        self.gaps = gaps
        self.weight = []
        self.ranges = []
        for i in range(self.count):
            s, e = self.span(i)
            pieces = self.gap_pieces(s, e)
            if not pieces:
                self.weight.append(-1)
            else:
                self.weight.append(0)
                if pieces[0] == [s, e] and e - s == CRUMB:
                    pieces = [[s, s + HALF], [s + HALF, e]]
            self.ranges.append(pieces)
        self.order = []

    def span(self, i):
        return i * CRUMB, min(self.size, (i + 1) * CRUMB)

    def gap_pieces(self, s, e):
        out = []
        for gs, ge in self.gaps:
            a, b = max(gs, s), min(ge, e)
            if a < b:
                out.append([a, b])
        return out

    def needed(self, i):
        return sum(e - s for s, e in self.ranges[i])

    def first(self, x, y):
        """-1 when x goes first, 1 when y does, 0 when equal."""
        wx, wy = self.weight[x], self.weight[y]
        if wx == -1:
            return 1 if wy != -1 else 0
        if wy == -1:
            return -1
        if x == 0:
            return -1
        if y == 0:
            return 1
        last = self.count - 1
        if x == last:
            return -1
        if y == last:
            return 1
        if wx != wy:
            return -1 if wx < wy else 1
        nx, ny = self.needed(x), self.needed(y)
        if nx != ny:
            return -1 if nx < ny else 1
        return 0

    def sort(self):
        o = self.order
        for i in range(1, len(o)):
            item = o[i]
            j = i
            while j > 0 and self.first(item, o[j - 1]) < 0:
                o[j] = o[j - 1]
                j -= 1
            o[j] = item

    def add(self, i, delta):
        if self.weight[i] == -1:
            return False
        w = max(0, self.weight[i] + delta)
        changed = w != self.weight[i]
        self.weight[i] = w
        return changed

    def release(self, s, e):
        if s >= e or e > self.size:
            return
        for i in range(s // CRUMB, (e - 1) // CRUMB + 1):
            cs, ce = self.span(i)
            a, b = max(s, cs), min(e, ce)
            kept = []
            for rs, re in self.ranges[i]:
                if re <= a or rs >= b:
                    kept.append([rs, re])
                elif rs < a and re > b:
                    kept += [[rs, a], [b, re]]
                elif rs < a:
                    kept.append([rs, a])
                elif re > b:
                    kept.append([b, re])
            self.ranges[i] = kept + self.gap_pieces(a, b)

    def pick(self, limit, bits):
        for c in self.order:
            if self.weight[c] == -1:
                return None
            if bits[c] == "1" and self.ranges[c]:
                r = self.ranges[c][0]
                if limit and r[1] - r[0] > limit:
                    block = (r[0], r[0] + limit)
                    r[0] += limit
                else:
                    block = tuple(r)
                    del self.ranges[c][0]
                return block
        return None

    def dump(self):
        def text(i):
            return "".join(" (%d-%d)" % (s, e) for s, e in self.ranges[i])

        lines = ["Progress Array:"]
        lines += ["%d) %d%s" % (i, self.weight[i], text(i)) for i in range(self.count)]
        lines.append("Preferred Array:")
        lines += ["%d) %d : %d%s" % (p, c, self.weight[c], text(c))
                  for p, c in enumerate(self.order)]
        return lines


def parse_gaps(words):
    if words == ["-"]:
        return []
    return [[int(a), int(b)] for a, b in (w.split("-") for w in words)]


def main():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    out = []
    table = None
    size = 0
    gaps = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        op, args = words[0], words[1:]
        if op == "setup":
            size = int(args[0])
            continue
        if op == "gaps":
            gaps = parse_gaps(args)
            if table:
                table.gaps = gaps
            continue
        if op == "order":
            table = Table(size, gaps)
            table.order = [int(c) for c in args]
            table.sort()
        elif op == "dump":
            out += table.dump()
        elif op == "w":
            c, d = int(args[0]), int(args[1])
            if c < table.count and table.add(c, d):
                table.sort()
        elif op == "bits":
            d, bits = int(args[0]), args[1]
            if len(bits) == table.count:
                changed = [table.add(i, d) for i in range(table.count) if bits[i] == "1"]
                if any(changed):
                    table.sort()
        elif op == "crumbs":
            d, old, new = int(args[0]), args[1], args[2]
            if len(old) == table.count and len(new) == table.count:
                changed = False
                for i in range(table.count):
                    if old[i] == "1" and new[i] == "0":
                        changed |= table.add(i, -d)
                    elif old[i] == "0" and new[i] == "1":
                        changed |= table.add(i, d)
                if changed:
                    table.sort()
        elif op == "got":
            c = int(args[0])
            if c < table.count:
                table.weight[c] = -1
                table.sort()
        elif op == "reset":
            c = int(args[0])
            if c < table.count:
                table.weight[c] = max(table.weight[c], 0)
                table.ranges[c] = [list(table.span(c))]
                table.sort()
        elif op == "rel":
            table.release(int(args[0]), int(args[1]))
        elif op == "pick":
            block = table.pick(int(args[0]), args[1])
            out.append("%d-%d" % block if block else "none")
        else:
            sys.exit("unknown command: " + op)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
