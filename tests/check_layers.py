"""Fails when a module includes a header of a module it may not use: each layer uses
only the layers below it (cmd -> kiosk -> updater -> http -> config, webui -> platform
-> common)."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# What each folder may include besides itself.
ALLOWED = {
    "internal/common": set(),
    "internal/platform": {"internal/common"},
    "internal/config": {"internal/platform", "internal/common"},
    "internal/webui": {"internal/common"},
    "internal/http": {"internal/webui", "internal/platform", "internal/common"},
    "internal/updater": {"internal/http", "internal/config", "internal/platform", "internal/common"},
    "internal/kiosk": {"internal/updater", "internal/http", "internal/config", "internal/webui",
                       "internal/platform", "internal/common"},
    "cmd/ruk-kiosk": {"internal/kiosk", "internal/updater", "internal/http", "internal/config",
                      "internal/webui", "internal/platform", "internal/common"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"((internal|cmd)/[^/"]+)/([^"]+)"', re.M)


def module_of(path):
    for module in ALLOWED:
        if path.startswith(module + "/"):
            return module
    return None


def main():
    problems = []
    for source in sorted(ROOT.glob("internal/**/*.[ch]pp")) + sorted(ROOT.glob("cmd/**/*.[ch]pp")):
        rel = source.relative_to(ROOT).as_posix()
        module = module_of(rel)
        if module is None:
            problems.append(f"{rel}: in no known layer")
            continue
        for match in INCLUDE.finditer(source.read_text(encoding="utf-8")):
            used = match.group(1)
            header = f"{used}/{match.group(3)}"
            if used != module and used not in ALLOWED[module]:
                problems.append(f"{rel}: includes {header} ({used} is not below {module})")
    for p in problems:
        print(p)
    print(f"{len(problems)} layer violations")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
