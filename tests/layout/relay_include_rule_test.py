#!/usr/bin/env python3
"""The include rule's check against small trees of its own: each case plants one include (or one
file) in an otherwise clean relay/ and expects the check to pass, or to fail naming the file,
the line and the rule broken."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("relay_include_rule.py")

# (what the case is, the file planted, the line planted in it, the words expected, or None
# where the check must pass)
CASES = [
    ("same folder", "relay/cache/A.h", '#include "relay/cache/B.h"', None),
    ("folder below", "relay/forward/A.h", '#include "relay/admission/B.h"', None),
    ("io includes forward", "relay/io/A.cpp", '#include "relay/forward/B.h"', None),
    ("plain platform type", "relay/wire/A.h", '#include "platform/IpAddress.h"', None),
    ("host texts' exception", "relay/forward/HostAddress.h", '#include "platform/Udp.h"', None),
    ("cache includes forward", "relay/cache/A.h", '#include "relay/forward/B.h"',
     "cache/ may include only cache/, base/, wire/"),
    ("wire includes base", "relay/wire/A.cpp", '#include "relay/base/B.h"',
     "wire/ includes nothing else in relay/"),
    ("forward includes io", "relay/forward/A.h", '#include "relay/io/B.h"',
     "forward/ may include only"),
    ("old flat name", "relay/io/A.h", '#include "relay/Wire.h"', "relay/<folder>/<file>"),
    ("unknown folder", "relay/io/A.h", '#include "relay/net/B.h"', "relay/<folder>/<file>"),
    ("shell", "relay/io/A.h", '#include "shell/RelaySettings.h"', "shell/, app/"),
    ("platform backend", "relay/io/A.cpp", '#include "platform/linux/SystemSockets.h"',
     "platform backend"),
    ("socket outside io", "relay/forward/A.h", '#include "platform/Udp.h"',
     "only io/ includes the platform headers of sockets"),
    ("tcp outside io", "relay/base/A.cpp", '#  include "platform/Tcp.h"',
     "only io/ includes the platform headers of sockets"),
]


def run_check(files):
    """Writes `files` ({path: text}) under a fresh folder; returns the check's (code, output)."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        result = subprocess.run([sys.executable, str(CHECK), root], capture_output=True,
                                text=True, check=False)
        return result.returncode, result.stdout + result.stderr


class IncludeRuleTest(unittest.TestCase):

    def test_cases(self):
        for what, name, line, expected in CASES:
            with self.subTest(what):
                code, output = run_check({
                    "relay/wire/Wire.h": "#pragma once\n",
                    name: f"#pragma once\n// {what}\n\n{line}\n",
                })
                if expected is None:
                    self.assertEqual(code, 0, f"a rightful include was refused:\n{output}")
                    continue
                self.assertEqual(code, 1, f"the include was let through:\n{output}")
                self.assertIn(f"{name}:4: ", output, "the file and line are not named")
                self.assertIn(expected, output, "the rule broken is not named")

    def test_file_outside_the_folders(self):
        for name in ("relay/Stray.h", "relay/io/deeper/Stray.cpp", "relay/net/Stray.h"):
            with self.subTest(name):
                code, output = run_check({name: "#pragma once\n"})
                self.assertEqual(code, 1, f"{name} was let through:\n{output}")
                self.assertIn(f"{name}: lies outside the role folders", output)


if __name__ == "__main__":
    unittest.main()
