#!/usr/bin/env python3
"""Checks the layers of app/ from the include lines of the source tree.

- app/client/ is the top: no file outside it includes one of its headers;
- app/remote/ sits under it: only app/client/ and app/remote/ include its
  headers;
- the core (app/ outside those two) names the subsystems above it through
  forward declarations only: none of its headers includes a header of
  net/, hv2/, library/, transfer/, servernet/ or serverless/.

Tests and benchmarks may include any layer; the rules are about the system's
own folders. With --libraries CORE REMOTE CLIENT (the three static
libraries), the same order holds for the symbols they need: the core needs
none that only the other two define, the remote control none of the
client's.

Usage: layer_check.py ROOT [--libraries CORE REMOTE CLIENT], or
layer_check.py --self-test. Prints one line per broken rule and exits 1
when there is any.
"""
import os
import re
import subprocess
import sys
import tempfile

SOURCE_FOLDERS = ("zumin", "base", "meta", "app", "net", "library", "hv2",
                  "transfer", "servernet", "serverless")
ABOVE_CORE = ("net/", "hv2/", "library/", "transfer/", "servernet/", "serverless/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    if path.startswith("app/client/"):
        return "client"
    if path.startswith("app/remote/"):
        return "remote"
    if path.startswith("app/"):
        return "core"
    return "subsystem"


def faults(root):
    found = []
    for folder in SOURCE_FOLDERS:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                layer = layer_of(rel)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        where = "%s:%d: includes %s" % (rel, number, target)
                        if target.startswith("app/client/") and layer != "client":
                            found.append(where + " (only app/client/ may)")
                        elif target.startswith("app/remote/") and layer not in ("client", "remote"):
                            found.append(where + " (only app/client/ and app/remote/ may)")
                        elif (layer == "core" and rel.endswith(".h")
                              and target.startswith(ABOVE_CORE)):
                            found.append(where + " (a core header names the subsystems by forward declaration)")
    return found


def symbols(library):
    """(defined, undefined) external symbols of a static library."""
    out = subprocess.run(["nm", "-g", "--defined-only", library],
                         capture_output=True, text=True, check=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if len(line.split()) == 3}
    out = subprocess.run(["nm", "-g", "--undefined-only", library],
                         capture_output=True, text=True, check=True).stdout
    undefined = {line.split()[-1] for line in out.splitlines() if line.split()}
    return defined, undefined - defined


def link_faults(core, remote, client):
    core_defined, core_needs = symbols(core)
    remote_defined, remote_needs = symbols(remote)
    client_defined, _ = symbols(client)
    found = []
    for name in sorted(core_needs & (remote_defined | client_defined)):
        found.append("the core needs %s from a layer above it" % name)
    for name in sorted(remote_needs & client_defined):
        found.append("the remote control needs %s from the client" % name)
    return found


def self_test():
    cases = [
        ("net/a.cpp", '#include "app/client/vandrelapp.h"\n', 1),
        ("app/remote/b.cpp", '#include "app/client/startup.h"\n', 1),
        ("app/c.cpp", '#include "app/remote/vandreltcpui.h"\n', 1),
        ("servernet/d.h", '  #  include "app/remote/admin_cookie.h"\n', 1),
        ("app/e.h", '#include "transfer/download.h"\n', 1),
        ("app/f.cpp", '#include "transfer/download.h"\n', 0),
        ("app/g.h", '#include "meta/tag.h"\n#include "app/appui.h"\n', 0),
        ("app/client/h.cpp", '#include "app/remote/vandreltcpui.h"\n#include "app/client/startup.h"\n', 0),
        ("app/remote/i.h", '#include "net/tcpdoor.h"\n', 0),
    ]
    failed = 0
    for path, text, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
            got = len(faults(root))
            if got != expected:
                print("self-test: %s: %d faults, expected %d" % (path, got, expected))
                failed += 1
    return failed


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return 1 if self_test() else 0
    if len(argv) not in (2, 6) or (len(argv) == 6 and argv[2] != "--libraries"):
        print("usage: layer_check.py ROOT [--libraries CORE REMOTE CLIENT] | --self-test",
              file=sys.stderr)
        return 2
    found = faults(argv[1])
    if len(argv) == 6:
        found += link_faults(*argv[3:6])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
