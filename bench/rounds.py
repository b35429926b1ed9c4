#!/usr/bin/env python3
"""Runs hyperfine in rounds so the commands of one comparison interleave.

    rounds.py OUT.json ROUNDS RUNS_PER_ROUND [HYPERFINE OPTIONS...] -- NAME CMD [NAME CMD ...]

hyperfine runs all runs of one command before the next command, so a change
in the machine's load during a comparison would fall on one command only.
This runs ROUNDS hyperfine calls of RUNS_PER_ROUND runs each, the command
order alternating between rounds, and merges the times of every command
into OUT.json: {"name": {"command": ..., "times": [...], "max_rss_kib": ...}}.
The first round has one warm-up run per command.
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    out, rounds, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rest = sys.argv[4:]
    split = rest.index('--')
    options, pairs = rest[:split], rest[split + 1:]
    commands = list(zip(pairs[0::2], pairs[1::2]))
    merged = {name: {'command': command, 'times': []} for name, command in commands}
    with tempfile.TemporaryDirectory() as scratch:
        export = os.path.join(scratch, 'round.json')
        for r in range(rounds):
            order = commands if r % 2 == 0 else commands[::-1]
            argv = ['hyperfine', '--style', 'none', '--export-json', export, '-r', str(runs),
                    '-w', '1' if r == 0 else '0'] + options
            for name, command in order:
                argv += ['-n', name, command]
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            with open(export) as f:
                for result in json.load(f)['results']:
                    merged[result['command']]['times'].extend(result['times'])
            print(f'  round {r + 1}/{rounds}', end='\r', file=sys.stderr, flush=True)
    print(file=sys.stderr)
    with open(out, 'w') as f:
        json.dump(merged, f, indent=1)


if __name__ == '__main__':
    main()
