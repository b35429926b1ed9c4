#!/usr/bin/env python3
"""Makes the benchmark application trees, the same bytes on every run.

    make_payloads.py OUT_DIR CHILD

OUT_DIR/app    about 120 files, about 130 MB, 100 bytes to 32 MB, a few
               directory levels; a mix like binaries and libraries: some
               incompressible, some lightly and some highly compressible,
               about 3.5 to 4 times overall
OUT_DIR/small  about 20,000 files of 200 bytes to 20 KB in about 400
               directories, like an interpreter's standard library
OUT_DIR/tiny   the child alone

CHILD (a program that exits at once) is copied in as "run", the only
executable at the top level of each tree, so it is the entry the launcher
starts.  Every tree is made from its own fixed seed.
"""
import itertools
import os
import random
import shutil
import sys


def put(root, name, data, mode=0o644):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.chmod(path, mode)


def put_child(root, child):
    os.makedirs(root, exist_ok=True)
    shutil.copyfile(child, os.path.join(root, 'run'))
    os.chmod(os.path.join(root, 'run'), 0o755)


class Content:
    """Three kinds of content from one generator."""

    def __init__(self, rng):
        self.rng = rng
        words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rng.randint(2, 12)))
                 for _ in range(4000)]
        self.lines = []
        for _ in range(30000):
            indent = ' ' * (4 * rng.randint(0, 3))
            self.lines.append((indent + ' '.join(rng.choices(words, k=rng.randint(2, 12))) + '\n').encode())
        # Machine code is short sequences from a large repertoire with
        # operands that vary: tokens of a few bytes from a skewed pool,
        # interleaved with random bytes.
        self.tokens = [rng.randbytes(rng.randint(4, 32)) for _ in range(40000)]
        self.token_cum_weights = list(itertools.accumulate(1.0 / (i + 10) for i in range(len(self.tokens))))

    def random(self, n):
        return self.rng.randbytes(n)

    def text(self, n):
        out, size = [], 0
        while size < n:
            chunk = self.rng.choices(self.lines, k=256)
            out.extend(chunk)
            size += sum(len(c) for c in chunk)
        return b''.join(out)[:n]

    def binary(self, n):
        rng = self.rng
        out, size = [], 0
        while size < n:
            chunk = rng.choices(self.tokens, cum_weights=self.token_cum_weights, k=256)
            chunk.append(rng.randbytes(200))
            out.extend(chunk)
            size += sum(len(c) for c in chunk)
        return b''.join(out)[:n]


def make_app(root, child):
    rng = random.Random(20261217)
    content = Content(rng)
    put_child(root, child)
    # (name, size, kind, mode): the large pieces of a desktop application.
    big = [
        ('lib/libapp_core.so.7', 32_000_000, 'binary', 0o755),
        ('lib/libgui.so.5', 18_000_000, 'binary', 0o755),
        ('lib/libmedia.so.58', 9_000_000, 'binary', 0o755),
        ('lib/python3.11/libpython3.11.so.1.0', 7_500_000, 'binary', 0o755),
        ('share/app/resources/icons.pak', 6_000_000, 'random', 0o644),
        ('share/app/resources/locale.pak', 17_000_000, 'text', 0o644),
        ('share/app/data/schema.json', 14_000_000, 'text', 0o644),
        ('share/app/data/help.txt', 6_000_000, 'text', 0o644),
        ('bin/app-helper', 3_000_000, 'binary', 0o755),
    ]
    total = 0
    for name, size, kind, mode in big:
        put(root, name, getattr(content, kind)(size), mode)
        total += size
    # About 110 smaller files, 100 bytes to a few MB, until ~130 MB.
    kinds = ['binary'] * 5 + ['text'] * 4 + ['random']
    dirs = ['lib', 'lib/plugins/imageformats', 'lib/plugins/platforms', 'lib/python3.11/lib-dynload',
            'share/app/qml/controls', 'share/app/qml/dialogs', 'share/app/translations', 'etc/app']
    sizes = random.Random(7)
    i = 0
    while total < 130_000_000 and i < 400:
        size = min(max(100, int(sizes.lognormvariate(10.2, 2.0))), 2_500_000, 130_000_000 - total)
        if 130_000_000 - total - size < 100:
            size = 130_000_000 - total
        kind = rng.choice(kinds)
        directory = dirs[i % len(dirs)]
        suffix = {'binary': '.so', 'text': '.txt', 'random': '.dat'}[kind]
        put(root, f'{directory}/part{i:03d}{suffix}', getattr(content, kind)(size),
            0o755 if kind == 'binary' else 0o644)
        total += size
        i += 1
    # Library version links, as a packed application carries them.
    os.symlink('libapp_core.so.7', os.path.join(root, 'lib/libapp_core.so'))
    os.symlink('libgui.so.5', os.path.join(root, 'lib/libgui.so'))


def make_small(root, child):
    rng = random.Random(20261218)
    content = Content(rng)
    put_child(root, child)
    # About 400 directories, up to four levels deep.
    dirs = ['lib']
    while len(dirs) < 400:
        parent = rng.choice(dirs)
        if parent.count('/') < 4:
            dirs.append(f'{parent}/pkg{len(dirs):03d}')
    for i in range(20_000):
        size = min(20_000, max(200, int(rng.lognormvariate(7.6, 1.0))))
        directory = dirs[i % len(dirs)]
        if i % 10 == 9:
            put(root, f'{directory}/mod{i:05d}.so', content.binary(size), 0o755)
        else:
            put(root, f'{directory}/mod{i:05d}.py', content.text(size))


def make_tiny(root, child):
    put_child(root, child)


def main():
    out, child = sys.argv[1], sys.argv[2]
    for name, make in (('app', make_app), ('small', make_small), ('tiny', make_tiny)):
        root = os.path.join(out, name)
        if os.path.exists(root + '.complete'):
            continue
        shutil.rmtree(root, ignore_errors=True)
        make(root, child)
        open(root + '.complete', 'w').close()


if __name__ == '__main__':
    main()
