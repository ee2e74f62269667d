#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Each room of src/ includes only itself, the rooms below it and the loose
# headers of src/; neither program's room includes the other's. Every folder
# of src/ must be a room of this table, so that a new one is placed in it.
import pathlib
import re
import sys

# A room: the rooms it may include.
BELOW = {
    "platform": set(),
    "kavio": {"platform"},
    "coders": {"platform"},
    "tiff": {"platform", "coders"},
    "json": set(),
    "zarr": {"platform", "coders", "json"},
    "convert": {"platform", "kavio", "coders", "tiff", "json"},
    "veltra": {"platform", "kavio", "coders", "tiff", "convert"},
    "many_files": {"platform", "kavio", "coders", "tiff", "json", "convert"},
    "batch": {"platform", "kavio", "coders", "tiff", "json", "convert", "many_files"},
    "stack": {"platform", "kavio", "coders", "tiff", "json", "zarr", "convert", "many_files"},
}

src = pathlib.Path(sys.argv[1])
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
for folder in sorted(p for p in src.iterdir() if p.is_dir()):
    if folder.name not in BELOW:
        faults.append(f"{folder.name}/: a room the include graph does not know")
        continue
    allowed = BELOW[folder.name] | {folder.name}
    for path in sorted(folder.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for name in include.findall(path.read_text(encoding="utf-8")):
            room = name.split("/")[0] if "/" in name else None
            if room is None:
                if not (src / name).is_file() and not (path.parent / name).is_file():
                    faults.append(f"{path.relative_to(src)}: includes {name}, no loose header of src/")
            elif room not in allowed:
                faults.append(f"{path.relative_to(src)}: includes {name}, a room it may not reach")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
