#!/usr/bin/env python3
"""Checks that docs/settings.md documents exactly the settings keys the program reads.

The keys read are found in the program's own source, not in a list kept by hand: every string
literal passed to a method of a SettingsFile (the reader of the settings file's [Options]
section), or passed beside a SettingsFile to a helper, and every literal key handed straight to
platform::ReadProfileString. The keys documented are the `### `Key`` headings of the page's
"The [Options] keys" section; key examples written `Key=...` anywhere on the page must name
keys the program reads too.

Usage: settings_keys_documented.py SOURCE_DIR
"""

import pathlib
import re
import sys

SOURCE_FOLDERS = ("app", "shell", "relay", "platform")
SETTINGS_PAGE = pathlib.Path("docs") / "settings.md"
KEYS_SECTION = "## The [Options] keys"

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
SETTINGS_FILE_NAME = re.compile(
    r"\bSettingsFile\s*(?:const\s*)?[&*]?\s*(?:const\s+)?([A-Za-z_]\w*)\s*[({=,;)]")
DIRECT_READ = re.compile(r"\bReadProfileString\s*\([^,()]*,[^,()]*,\s*\"([^\"]*)\"")
KEY_HEADING = re.compile(r"^### `([^`]+)`\s*$")
KEY_EXAMPLE = re.compile(r"`([A-Z][A-Za-z0-9]*)=")


def keys_read(source_dir):
    """Returns {key: [files reading it]} from the program's source."""
    keys = {}
    for folder in SOURCE_FOLDERS:
        for path in sorted((source_dir / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            text = COMMENT.sub("", path.read_text(encoding="utf-8"))
            names = set(SETTINGS_FILE_NAME.findall(text))
            found = DIRECT_READ.findall(text)
            for name in names:
                method_call = r"\b%s\s*(?:\.|->)\s*\w+\s*\(\s*\"([^\"]*)\"" % re.escape(name)
                helper_call = r"\b\w+\s*\(\s*%s\s*,\s*\"([^\"]*)\"" % re.escape(name)
                found += re.findall(method_call, text) + re.findall(helper_call, text)
            for key in found:
                keys.setdefault(key, []).append(str(path.relative_to(source_dir)))
    return keys


def keys_documented(page_text):
    """Returns (the keys of the keys section's headings in order, the key examples)."""
    headings = []
    in_section = False
    for line in page_text.splitlines():
        if line.startswith("## "):
            in_section = line.strip() == KEYS_SECTION
            continue
        match = KEY_HEADING.match(line)
        if in_section and match:
            headings.append(match.group(1))
    return headings, set(KEY_EXAMPLE.findall(page_text))


def main():
    source_dir = pathlib.Path(sys.argv[1])
    page = source_dir / SETTINGS_PAGE
    read = keys_read(source_dir)
    if not read:
        print("found no settings key read anywhere in %s: the scan no longer recognises how the "
              "program reads its settings file" % ", ".join(SOURCE_FOLDERS))
        return 1
    headings, examples = keys_documented(page.read_text(encoding="utf-8"))
    if not headings:
        print("%s has no section \"%s\" with `### `Key`` headings" % (SETTINGS_PAGE, KEYS_SECTION))
        return 1

    faults = []
    for key in sorted(read):
        if key not in headings:
            faults.append("the program reads the key %s (%s), but %s does not document it"
                          % (key, ", ".join(sorted(set(read[key]))), SETTINGS_PAGE))
    for key in sorted(set(headings)):
        if key not in read:
            faults.append("%s documents the key %s, which the program does not read"
                          % (SETTINGS_PAGE, key))
        if headings.count(key) > 1:
            faults.append("%s documents the key %s %d times" % (SETTINGS_PAGE, key,
                                                              headings.count(key)))
    for key in sorted(examples - set(read)):
        faults.append("%s shows %s=... as a setting, but the program reads no key %s"
                      % (SETTINGS_PAGE, key, key))

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("%s documents the %d keys the program reads: %s"
          % (SETTINGS_PAGE, len(read), ", ".join(sorted(read))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
