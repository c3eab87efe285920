#!/usr/bin/env python3
"""IPv4 answers from Python's ipaddress module, for the address tests.

Reads commands from standard input, one a line, and prints one answer line
for each query:

    net A.B.C.D/N   remembers a network (host bits may be set); no answer
    ip A.B.C.D      1 when the address lies in a remembered network, else 0
    raw A.B.C.D     the address bytes in wire order read as a little-endian u32
    text N          the dotted text of the u32 N whose lowest byte is the
                    first octet
"""
import ipaddress
import sys


def main():
    networks = []
    out = []
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        command, arg = parts[0], parts[1]
        if command == "net":
            networks.append(ipaddress.ip_network(arg, strict=False))
        elif command == "ip":
            address = ipaddress.ip_address(arg)
            out.append("1" if any(address in n for n in networks) else "0")
        elif command == "raw":
            out.append(str(int.from_bytes(ipaddress.IPv4Address(arg).packed, "little")))
        elif command == "text":
            out.append(str(ipaddress.IPv4Address(int(arg).to_bytes(4, "little"))))
        else:
            raise SystemExit("unknown command " + command)
    sys.stdout.write("\n".join(out) + "\n")


main()
