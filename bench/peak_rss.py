#!/usr/bin/env python3
"""Peak resident size of one process, not of its children.

    peak_rss.py COMMAND [ARG...]      prints the peak in KiB

GNU time's %M is the largest of the process and everything it waited for,
which for the launcher mixes in its child.  This starts COMMAND and reads
its own high-water mark (VmHWM in /proc/PID/status) every millisecond
until it exits, and prints the last value read; the launcher's peak lies
in unpacking, long before it ends.
"""
import os
import subprocess
import sys
import time

process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = 0
while True:
    try:
        with open(f'/proc/{process.pid}/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    if process.poll() is not None:
        break
    time.sleep(0.001)
print(peak)
