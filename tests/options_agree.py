#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Every long option a program's --help shows is in its manual's option
# list and its bash completion, and neither offers one --help does not.
import re
import subprocess
import sys

source = sys.argv[1]
programs = {"veltra-batch": sys.argv[2], "veltra-stack": sys.argv[3]}
completion = open(f"{source}/packaging/bash-completion", encoding="utf-8").read()
faults = []
for name, program in programs.items():
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    shown = set(re.findall(r"^\s+(?:-\S, )?(--[a-z][a-z-]*)", help_text, re.M))
    manual = open(f"{source}/doc/{name}.1", encoding="utf-8").read()
    # The options the manual lists: the tags of its .TP items.
    tags = re.findall(r"^\.TP\n(.*)$", manual, re.M)
    listed = {o.replace("\\-", "-") for tag in tags for o in re.findall(r"\\-\\-[a-z][a-z\\-]*", tag)}
    function = re.search(r"^_%s\(\)\s*\{(.*?)^\}" % name.replace("-", "_"), completion, re.M | re.S)
    words = re.findall(r"compgen -W '(--[^']*)'", function.group(1)) if function else []
    offered = set(" ".join(words).split())
    for where, found in (("manual", listed), ("bash completion", offered)):
        for option in sorted(shown - found):
            faults.append(f"{name}: {option} is in --help, not in the {where}")
        for option in sorted(found - shown):
            faults.append(f"{name}: the {where} has {option}, which --help does not show")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
