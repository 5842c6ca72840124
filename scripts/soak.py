#!/usr/bin/python3
"""Load and soak run of the gRPC server, on loopback only (see soak.sh).

    soak.py --updater PATH --pki DIR [--seconds N]

Starts the updater in server mode with the sudo/systemctl stand-ins and the
test HTTPS server, then for N seconds runs 200 concurrent health callers and
overlapping updates over the six binaries (some clients cancel, some vanish
mid-stream), then, for a third of N, a firmware server that drops and stalls
connections. Prints the figures; exits 1 when a check fails.
"""

import argparse
import importlib
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import grpc
from grpc_tools import protoc

ROOT = pathlib.Path(__file__).resolve().parents[1]
SUPPORT = ROOT / "tests" / "support"
sys.path.insert(0, str(SUPPORT))
import https_server  # noqa: E402  the generated ELF bodies, byte for byte

BINARIES = ["task-engine", "nuvek-finder", "nuvek-navi-daemon", "map-daemon", "map-prefill", "trip-planner"]
HEALTH_CALLERS = 200
UPDATERS = 6
BUILD_SIZE = 512 * 1024
FINISHED = 3


def load_stubs(out_dir):
    proto = ROOT / "proto" / "nuvek_edge_updater.proto"
    if protoc.main(["protoc", f"-I{proto.parent}", f"--python_out={out_dir}", f"--grpc_python_out={out_dir}",
                    str(proto)]) != 0:
        sys.exit("soak: protoc failed")
    sys.path.insert(0, str(out_dir))
    return importlib.import_module("nuvek_edge_updater_pb2"), importlib.import_module("nuvek_edge_updater_pb2_grpc")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, n=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n


def routes(mode):
    out = {}
    for name in BINARIES:
        route = {"elf_size": BUILD_SIZE}
        if mode == "hostile":
            choice = random.random()
            if choice < 0.4:
                route["drop_after"] = BUILD_SIZE // 3
            elif choice < 0.7:
                route["delay_seconds"] = 3
        out[f"/Nuvek/{name}-latest.firmware"] = route
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--seconds", type=float, default=120)
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="nuvek-soak-"))
    (work / "stubs").mkdir()
    pb2, pb2_grpc = load_stubs(work / "stubs")
    state, bin_dir, standin_bin, standin_state = work / "https", work / "bin", work / "standins", work / "standin-state"
    for d in (state, bin_dir, standin_bin, standin_state):
        d.mkdir(parents=True)
    for name in ("sudo", "systemctl"):
        shutil.copy(SUPPORT / "stand-ins" / name, standin_bin / name)
        os.chmod(standin_bin / name, 0o755)
    (standin_state / "calls.log").write_text("")
    (state / "routes.json").write_text(json.dumps(routes("good")))

    https = subprocess.Popen([sys.executable, str(SUPPORT / "https_server.py"), "--cert", f"{args.pki}/server.pem",
                              "--key", f"{args.pki}/server.key", "--state", str(state)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    https_port = int(https.stdout.readline())
    address = f"127.0.0.1:{free_port()}"
    env = dict(os.environ, PATH=f"{standin_bin}:{os.environ['PATH']}", NUVEK_STANDIN_STATE=str(standin_state),
               DRAVIX_BIN_DIR=str(bin_dir), NUVEK_FIRMWARE_BASE_URL=f"https://127.0.0.1:{https_port}/Nuvek/",
               NUVEK_EDGE_UPDATER_GRPC_ADDR=address)
    server = subprocess.Popen([args.updater], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    server.stdout.readline()  # the banner: listening

    def stub():
        channel = grpc.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)])
        return channel, pb2_grpc.NuvekEdgeUpdaterStub(channel)

    failures = []
    counters = Counters()
    stop = threading.Event()

    def health_caller():
        channel, s = stub()
        while not stop.is_set():
            try:
                reply = s.GetHealth(pb2.GetHealthRequest(), timeout=30, wait_for_ready=True)
                counters.add("health ok" if reply.ok else "health not ok")
            except grpc.RpcError as e:
                counters.add("health failed")
                failures.append(f"GetHealth: {e.code()} {e.details()}")
        channel.close()

    def updater(index):
        rng = random.Random(index)
        while not stop.is_set():
            targets = ",".join(rng.sample(BINARIES, rng.randint(1, 3)))
            behaviour = rng.choice(["read", "read", "read", "cancel", "vanish"])
            channel, s = stub()
            call = s.RunUpdate(pb2.RunUpdateRequest(binary=targets, confirm_token="CONFIRM"), timeout=300,
                               wait_for_ready=True)
            last = None
            try:
                for message in call:
                    last = message
                    if behaviour != "read" and message.kind == 2:
                        if behaviour == "cancel":
                            call.cancel()
                        else:
                            channel.close()  # the client vanishes without a word
                        break
            except grpc.RpcError as e:
                if behaviour == "read":
                    failures.append(f"RunUpdate {targets}: {e.code()} {e.details()}")
            if behaviour == "read":
                if last is not None and last.kind == FINISHED:
                    counters.add("streams finished" + (" ok" if last.success else " with failure"))
                else:
                    counters.add("streams without finished message")
                    failures.append(f"RunUpdate {targets}: no finished message")
            else:
                counters.add(f"streams {behaviour}ed")
            channel.close()

    def run_round(seconds):
        stop.clear()
        threads = [threading.Thread(target=health_caller) for _ in range(HEALTH_CALLERS)]
        threads += [threading.Thread(target=updater, args=(i,)) for i in range(UPDATERS)]
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join()

    # Warm up once, so that the "before" figure includes what a first call allocates.
    channel, s = stub()
    s.GetHealth(pb2.GetHealthRequest(), timeout=30, wait_for_ready=True)
    rss_before = rss_kib(server.pid)
    started = time.monotonic()
    run_round(args.seconds)
    rss_normal = rss_kib(server.pid)
    (state / "routes.json").write_text(json.dumps(routes("hostile")))
    run_round(args.seconds / 3)
    rss_hostile = rss_kib(server.pid)
    (state / "routes.json").write_text(json.dumps(routes("good")))
    elapsed = time.monotonic() - started
    # A last full round over every binary, so every installed file is checked.
    final = list(s.RunUpdate(pb2.RunUpdateRequest(binary="all", confirm_token="CONFIRM"), timeout=300,
                             wait_for_ready=True))
    time.sleep(2)  # let abandoned work and freed memory settle
    rss_after = rss_kib(server.pid)

    alive = server.poll() is None
    try:
        answered = s.GetHealth(pb2.GetHealthRequest(), timeout=10).ok
    except grpc.RpcError:
        answered = False
    expected = b"".join(https_server.generated_body(offset, min(https_server.CHUNK, BUILD_SIZE - offset))
                        for offset in range(0, BUILD_SIZE, https_server.CHUNK))
    incomplete = [n for n in BINARIES if not (bin_dir / n).exists() or (bin_dir / n).read_bytes() != expected]
    leftovers = sorted(p.name for p in bin_dir.iterdir() if p.name not in BINARIES)

    print(f"soak: {elapsed:.0f} s of load ({args.seconds:.0f} s normal, {args.seconds / 3:.0f} s hostile server)")
    for name, value in sorted(counters.values.items()):
        print(f"soak: {name}: {value}")
    print(f"soak: final update of all six: {'success' if final and final[-1].success else 'FAILED'}")
    print(f"soak: server RSS before {rss_before} KiB, after the normal round {rss_normal} KiB, "
          f"after the hostile round {rss_hostile} KiB, at the end {rss_after} KiB")
    print(f"soak: server alive {alive}, answers {answered}, incomplete builds {incomplete}, leftovers {leftovers}")
    ok = alive and answered and not incomplete and not leftovers and not failures and final and final[-1].success
    for failure in failures[:20]:
        print(f"soak: FAILURE {failure}")

    server.send_signal(signal.SIGTERM)
    try:
        server.wait(30)
    except subprocess.TimeoutExpired:
        server.kill()
    stderr = server.stderr.read()
    if stderr:
        print("soak: server standard error:\n" + stderr)
        ok = False
    https.stdin.close()
    https.wait(10)
    shutil.rmtree(work, ignore_errors=True)
    print("soak: PASSED" if ok else "soak: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
