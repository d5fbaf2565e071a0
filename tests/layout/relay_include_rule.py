#!/usr/bin/env python3
"""Checks that every file under relay/ keeps the include rule of its folder.

relay/ is split into folders by role, and a folder may include only the folders below it:

  wire/       the bytes of a DNS message            -> nothing else in relay/
  base/       data structures and threads' tools    -> nothing else in relay/
  admission/  who may ask and how much              -> wire/, base/
  cache/      answers and their lifetimes           -> wire/, base/
  forward/    the datagram handler and its parts    -> wire/, base/, admission/, cache/
  io/         the relay thread and every socket     -> everything in relay/

Every folder includes itself. Nothing in relay/ includes shell/ or app/, nor a platform
backend's folder (platform/linux/, platform/win32/), and no file sits in relay/ outside a role
folder. Only io/ holds sockets: the platform headers of the sockets are io/'s alone, but for the
one file named in SOCKET_HEADER_EXCEPTIONS, which takes platform/Udp.h for the host texts' rules
and the resolver's type and opens no socket.

Every #include "..." line of every .h and .cpp file under relay/ is read; each one that breaks
the rule is printed with its file, its line and the rule it breaks.

Usage: relay_include_rule.py SOURCE_DIR
"""

import pathlib
import re
import sys

ALLOWED = {
    "wire": {"wire"},
    "base": {"base"},
    "admission": {"admission", "wire", "base"},
    "cache": {"cache", "wire", "base"},
    "forward": {"forward", "wire", "base", "admission", "cache"},
    "io": {"io", "forward", "wire", "base", "admission", "cache"},
}
SOCKET_HEADERS = {
    "platform/Udp.h",
    "platform/Tcp.h",
    "platform/WakeSocket.h",
    "platform/SocketAddress.h",
}
SOCKET_HEADER_EXCEPTIONS = {
    ("relay/forward/HostAddress.h", "platform/Udp.h"),
}
OUTSIDE_RELAY_FORBIDDEN = ("shell/", "app/", "platform/linux/", "platform/win32/")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def rule_of(folder):
    """Returns the rule of `folder` in words."""
    others = sorted(ALLOWED[folder] - {folder})
    if not others:
        return f"{folder}/ includes nothing else in relay/"
    return f"{folder}/ may include only " + ", ".join(f"{name}/" for name in [folder] + others)


def broken_rule(file_name, folder, included):
    """Returns the rule `included` breaks in `file_name` (in `folder`), or None."""
    if included.startswith(OUTSIDE_RELAY_FORBIDDEN):
        return "nothing in relay/ includes shell/, app/ or a platform backend's folder"
    if included in SOCKET_HEADERS and folder != "io":
        if (file_name, included) not in SOCKET_HEADER_EXCEPTIONS:
            return "only io/ includes the platform headers of sockets"
    if not included.startswith("relay/"):
        return None
    parts = included.split("/")
    if len(parts) != 3 or parts[1] not in ALLOWED:
        return "a relay/ header is named relay/<folder>/<file>, the folder one of " + ", ".join(
            f"{name}/" for name in ALLOWED)
    if parts[1] not in ALLOWED[folder]:
        return rule_of(folder)
    return None


def violations(source_dir):
    """Returns "file:line: message" for every include under relay/ that breaks the rule."""
    found = []
    relay = source_dir / "relay"
    for path in sorted(relay.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        file_name = path.relative_to(source_dir).as_posix()
        parts = path.relative_to(relay).parts
        if len(parts) != 2 or parts[0] not in ALLOWED:
            found.append(f"{file_name}: lies outside the role folders of relay/ (" +
                         ", ".join(f"{name}/" for name in ALLOWED) + ")")
            continue
        folder = parts[0]
        lines = path.read_text(encoding="utf-8").splitlines()
        for number, line in enumerate(lines, start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            rule = broken_rule(file_name, folder, match.group(1))
            if rule:
                found.append(f'{file_name}:{number}: #include "{match.group(1)}": {rule}')
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source_dir = pathlib.Path(argv[1])
    if not (source_dir / "relay").is_dir():
        print(f"{source_dir / 'relay'} is no folder", file=sys.stderr)
        return 2
    found = violations(source_dir)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) under relay/ break the folders' rule", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
