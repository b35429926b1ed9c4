#!/usr/bin/env python3
"""CPU time per start, from the kernel's accounting.

    cpu_per_start.py RUNS OUT.json NAME COMMAND [NAME COMMAND ...]

Wall time on a loaded machine holds the waits for a free core at every
wake-up (the launcher wakes up when its child has ended).  This runs the
commands in turn RUNS times and records the user + system time that each
run and the processes it waited for used (wait4), in seconds.
"""
import json
import os
import shlex
import sys

runs, out = int(sys.argv[1]), sys.argv[2]
pairs = list(zip(sys.argv[3::2], sys.argv[4::2]))
times = {name: [] for name, _ in pairs}
for _ in range(runs):
    for name, command in pairs:
        argv = shlex.split(command)
        pid = os.fork()
        if pid == 0:
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.execv(argv[0], argv)
        _, status, usage = os.wait4(pid, 0)
        times[name].append(usage.ru_utime + usage.ru_stime)
with open(out, 'w') as f:
    json.dump({name: {'command': command, 'times': times[name]} for name, command in pairs}, f, indent=1)
