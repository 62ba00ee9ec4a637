#!/bin/sh
# Fails when a source under src/ includes a folder on a higher floor than its own, or another
# folder of its own floor.
# Floors, bottom to top: core; link, params; camera, compensation; sampling; measurement; device.
cd "$(dirname "$0")/.."
python3 - "$@" <<'PY'
import pathlib, re, sys
floor = {"core": 0, "link": 1, "params": 1, "camera": 2, "compensation": 2,
         "sampling": 3, "measurement": 4, "device": 5}
include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
bad = []
for path in sorted(pathlib.Path("src").rglob("*")):
    if path.suffix not in (".h", ".cpp", ".hpp", ".cc"):
        continue
    own = path.parts[1]
    if own not in floor:
        bad.append(f"{path}: folder '{own}' has no floor")
        continue
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = include.match(line)
        if not m:
            continue
        target = m.group(1)
        if target not in floor:
            continue
        if floor[target] > floor[own] or (floor[target] == floor[own] and target != own):
            bad.append(f"{path}:{number}: '{own}' includes '{target}/', which is not below it")
for b in bad:
    print(b)
if bad:
    print(f"layer check: {len(bad)} include(s) point up or sideways")
    sys.exit(1)
print("layer check: every include points down")
PY
