#!/usr/bin/env python3
"""Settings under fire: kill -9 during saves, and two processes setting at once.

Kills: settings.json is filled to about --size-mb, then `quillmore settings set`
is started and killed with SIGKILL at a random moment of its run, --kills
times. After every kill settings.json must be the old or the new whole
document; after the last one, one more start must leave no
"settings.json.*.tmp" file behind.

Race: --pairs times, two `quillmore settings set` on different keys start at
the same moment; afterwards both values must be in the file.

Targets: 0 corrupt files, 0 temporary files after the next start, 0 lost
updates. Exit status 0 when all three hold.

    bench/settings_faults.py [--program build/quillmore] [--kills 300]
                             [--pairs 200] [--size-mb 8]
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def run(program, env, *arguments):
    return subprocess.run([program, *arguments], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


def temporaries(config):
    return [p for p in config.iterdir() if p.name.startswith("settings.json.") and p.name.endswith(".tmp")]


def kills(program, root, count, size_mb):
    env = dict(os.environ, QMR_APP_ROOT=str(root))
    config = root / "QMR resources" / "config"
    config.mkdir(parents=True, exist_ok=True)
    settings = config / "settings.json"
    chunk = "v" * (100 * 1024)
    document = {"window": {"width": "0"}, "bulk": {f"v{i}": chunk for i in range(size_mb * 10)}}
    settings.write_text(json.dumps(document, indent=2) + "\n")
    run(program, env, "settings", "set", "--key", "window.width", "--value", "0")

    # How long one save takes here, to spread the kills over it.
    started = time.monotonic()
    for _ in range(3):
        run(program, env, "settings", "set", "--key", "window.width", "--value", "0")
    duration = (time.monotonic() - started) / 3

    corrupt = hit = most_left = 0
    for i in range(count):
        process = subprocess.Popen([program, "settings", "set", "--key", "window.width", "--value", str(i + 1)],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0, duration * 1.2))
        if process.poll() is None:
            hit += 1
            process.send_signal(signal.SIGKILL)
        process.wait()
        try:
            saved = json.loads(settings.read_text())
            width = int(saved["window"]["width"])
            whole = len(saved.get("bulk", {})) == size_mb * 10 and 0 <= width <= i + 1
        except (ValueError, KeyError, OSError):
            whole = False
        if not whole:
            corrupt += 1
        most_left = max(most_left, len(temporaries(config)))
    run(program, env, "settings", "get", "--key", "window.width")
    left = temporaries(config)
    print(f"kills: {count} runs of `settings set` on a {settings.stat().st_size / 1e6:.1f} MB file "
          f"({duration * 1000:.0f} ms each), {hit} killed while running; "
          f"{corrupt} corrupt; at most {most_left} temporary file(s) right after a kill, "
          f"{len(left)} after the next start")
    return corrupt == 0 and not left


def race(program, root, pairs):
    env = dict(os.environ, QMR_APP_ROOT=str(root))
    run(program, env, "settings", "get", "--key", "window.width")
    started = time.monotonic()
    for i in range(pairs):
        first = subprocess.Popen([program, "settings", "set", "--key", f"scenarios.race_a_{i}", "--value", "a"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        second = subprocess.Popen([program, "settings", "set", "--key", f"encode_merge.race_b_{i}", "--value", "b"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        failed = first.wait() != 0
        failed = second.wait() != 0 or failed
        if failed:
            print(f"pair {i}: a command failed", file=sys.stderr)
    elapsed = time.monotonic() - started
    saved = json.loads((root / "QMR resources" / "config" / "settings.json").read_text())
    lost = sum(f"race_a_{i}" not in saved["scenarios"] for i in range(pairs))
    lost += sum(f"race_b_{i}" not in saved["encode_merge"] for i in range(pairs))
    print(f"race: {pairs} pairs of concurrent `settings set` on different keys in {elapsed:.1f} s; "
          f"{lost} lost update(s)")
    return lost == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", default=str(Path(__file__).resolve().parent.parent / "build" / "quillmore"))
    parser.add_argument("--kills", type=int, default=300)
    parser.add_argument("--pairs", type=int, default=200)
    parser.add_argument("--size-mb", type=int, default=8)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as kill_root, tempfile.TemporaryDirectory() as race_root:
        kills_ok = kills(options.program, Path(kill_root), options.kills, options.size_mb)
        race_ok = race(options.program, Path(race_root), options.pairs) if options.pairs > 0 else True
    sys.exit(0 if kills_ok and race_ok else 1)


if __name__ == "__main__":
    main()
