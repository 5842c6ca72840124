#!/usr/bin/env python3
"""Download benchmark: time and peak memory of a one-shot update of a
file-only binary (map-prefill) for growing object sizes, against the curl
command line tool fetching the same object to /dev/null in the same run.

The figure that matters on the device is the memory ratio: the updater's peak
RSS must not grow with the object size (streaming), so its ratio between the
largest and the smallest object stays close to 1.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def measured(argv, env):
    """Runs argv; returns (seconds, peak RSS in KiB). A failed run ends the benchmark."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed ({child.returncode}): {child.stderr.read().decode(errors='replace')}")
    return elapsed, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--sizes-mib", default="1,64,256")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes_mib.split(",")]

    with tempfile.TemporaryDirectory() as state, tempfile.TemporaryDirectory() as bin_dir:
        routes = {f"/{size}/map-prefill-latest.firmware": {"elf_size": size * MIB} for size in sizes}
        with open(os.path.join(state, "routes.json"), "w") as f:
            json.dump(routes, f)
        server = subprocess.Popen(
            [sys.executable, args.server, "--cert", os.path.join(args.pki, "server.pem"),
             "--key", os.path.join(args.pki, "server.key"), "--state", state],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        port = int(server.stdout.readline())
        env = dict(os.environ, DRAVIX_BIN_DIR=bin_dir)
        env.pop("NUVEK_EDGE_UPDATER_PROGRESS_JSONL", None)
        try:
            print(f"{'object':>8} {'updater s':>10} {'curl s':>8} {'time ratio':>10} "
                  f"{'updater RSS':>12} {'curl RSS':>9} {'RSS ratio':>9}")
            rows = []
            for size in sizes:
                base = f"https://127.0.0.1:{port}/{size}/"
                updater = min(measured([args.updater, "--binary", "map-prefill", "--base-url", base], env)
                              for _ in range(args.repeat))
                curl = min(measured(["curl", "-sS", "-o", "/dev/null", "--cacert", os.path.join(args.pki, "ca.pem"),
                                     base + "map-prefill-latest.firmware"], env) for _ in range(args.repeat))
                rows.append((size, updater, curl))
                print(f"{size:>5} MiB {updater[0]:>10.3f} {curl[0]:>8.3f} {updater[0] / curl[0]:>10.2f} "
                      f"{updater[1]:>8} KiB {curl[1]:>5} KiB {updater[1] / curl[1]:>9.2f}")
                if os.path.getsize(os.path.join(bin_dir, "map-prefill")) != size * MIB:
                    sys.exit("installed file has the wrong size")
            growth = rows[-1][1][1] / rows[0][1][1]
            print(f"updater peak RSS, {rows[-1][0]} MiB object / {rows[0][0]} MiB object: {growth:.2f} "
                  f"(reference curl: {rows[-1][2][1] / rows[0][2][1]:.2f})")
        finally:
            server.stdin.close()
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
