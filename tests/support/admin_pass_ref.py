#!/usr/bin/env python3
"""Independent reading of the admin settings: the keys of a "pref.xml" read
with xml.etree.ElementTree, and the stored password checked with
hashlib.pbkdf2_hmac (PBKDF2 with HMAC-SHA-256).

    admin_pass_ref.py --file PREF_XML [PASSWORD]
    admin_pass_ref.py --digest DIGEST PASSWORD

--file prints one line each: port=<adminDoorPort text>, name=<adminName text>,
form=<empty|digest|other> for adminPass, and with a password
matches=<yes|no>. --digest prints matches=<yes|no> for a stored text.
A digest reads "$pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>".
"""
import hashlib
import re
import sys
import xml.etree.ElementTree as ET

DIGEST = re.compile(r"^\$pbkdf2-sha256\$([0-9]+)\$([0-9a-f]{32})\$([0-9a-f]{64})$")


def matches(stored, password):
    m = DIGEST.match(stored or "")
    if not m:
        return False
    iterations, salt, digest = int(m.group(1)), bytes.fromhex(m.group(2)), m.group(3)
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations).hex() == digest


def text_of(root, key):
    node = root.find(key)
    return "" if node is None or node.text is None else node.text


def main(argv):
    if len(argv) >= 3 and argv[1] == "--digest":
        print("matches=" + ("yes" if matches(argv[2], argv[3] if len(argv) > 3 else "") else "no"))
        return 0
    if len(argv) < 3 or argv[1] != "--file":
        print(__doc__, file=sys.stderr)
        return 2
    root = ET.parse(argv[2]).getroot()
    stored = text_of(root, "adminPass")
    print("port=" + text_of(root, "adminDoorPort"))
    print("name=" + text_of(root, "adminName"))
    print("form=" + ("empty" if not stored else "digest" if DIGEST.match(stored) else "other"))
    if len(argv) > 3:
        print("matches=" + ("yes" if matches(stored, argv[3]) else "no"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
