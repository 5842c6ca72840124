#!/usr/bin/python3
"""Example HMI client for the nuvek-edge-updater gRPC service.

Checks the updater's health, starts an update with the confirmation word,
draws the progress stream as a live table (one row per binary: its step,
its phase and a bar over the phases) and prints the outcome and the run log
carried by the stream's last message.

    hmi_client.py [--device HOST:PORT] [--binary NAMES] [--base-url URL] [--proto FILE]

Needs Debian's python3-grpcio, python3-grpc-tools and python3-rich.
Exit status: 0 updated, 1 the update failed, 2 the request was refused,
3 the updater could not be reached or the stream broke off.
"""

import argparse
import importlib
import pathlib
import sys
import tempfile

import grpc
from grpc_tools import protoc
from rich.console import Console, Group
from rich.live import Live
from rich.markup import escape
from rich.progress_bar import ProgressBar
from rich.table import Table
from rich.text import Text

DEFAULT_PROTO = pathlib.Path(__file__).resolve().parents[2] / "proto" / "nuvek_edge_updater.proto"

# The updater refuses a RunUpdate without this word: an interlock against
# accidental updates (a button pressed by mistake), not a secret.
CONFIRM_TOKEN = "CONFIRM"

# RunUpdateProgress.kind: the first message, each progress event, the last message.
STARTED, PROGRESS, FINISHED = 1, 2, 3

# The phases of one binary, in the order they arrive ("start" is its step
# event). A binary without a systemd unit skips the two systemd phases, so
# its bar jumps over them.
PHASES = ["start", "download", "stage", "systemd_stop", "install", "systemd_start", "done_target"]


def load_stubs(proto, out_dir):
    """Generates the message classes and the client stub from the schema.

    A real HMI would do this once at build time
    (python3 -m grpc_tools.protoc ...) and ship the two generated modules.
    """
    status = protoc.main([
        "grpc_tools.protoc", f"-I{proto.parent}",
        f"--python_out={out_dir}", f"--grpc_python_out={out_dir}", str(proto),
    ])
    if status != 0:
        sys.exit(f"hmi-client: protoc could not compile {proto}")
    sys.path.insert(0, str(out_dir))
    return importlib.import_module(proto.stem + "_pb2"), importlib.import_module(proto.stem + "_pb2_grpc")


class Board:
    """What the display shows: one row per binary and the latest log line;
    also keeps the stream's last message once it has come."""

    def __init__(self):
        self.rows = {}  # binary -> {"step": "2/6", "phase": "download", "failed": False}
        self.last_line = ""
        self.finished = None

    def take(self, message):
        """Takes one message of the stream."""
        if message.kind == STARTED:
            self.last_line = message.message
        elif message.kind == PROGRESS:
            self.last_line = message.log_line
            if not message.binary:
                return  # the plan and the closing event concern the whole run
            row = self.rows.setdefault(message.binary, {"step": "", "phase": "", "failed": False})
            if message.step:  # only the step event carries the binary's position
                row["step"] = f"{message.step}/{message.steps}"
            row["phase"] = message.phase
        elif message.kind == FINISHED:
            self.finished = message
            if not message.success:
                self.mark_failed()

    def mark_failed(self):
        """The run failed: the binary it was working on is the last one not done."""
        for row in reversed(list(self.rows.values())):
            if row["phase"] != "done_target":
                row["failed"] = True
                return

    def render(self):
        table = Table(title="nuvek-edge-updater", title_justify="left")
        table.add_column("binary")
        table.add_column("step", justify="right")
        table.add_column("phase")
        table.add_column("progress", width=24)
        for binary, row in self.rows.items():
            done = PHASES.index(row["phase"]) + 1 if row["phase"] in PHASES else 0
            if row["failed"]:
                phase, style = Text("failed", style="bold red"), "red"
            elif row["phase"] == "done_target":
                phase, style = Text("done", style="green"), "green"
            else:
                phase, style = Text(row["phase"]), "cyan"
            bar = ProgressBar(total=len(PHASES), completed=done, width=24, complete_style=style, finished_style=style)
            table.add_row(binary, row["step"], phase, bar)
        return Group(table, Text(self.last_line, no_wrap=True, overflow="ellipsis"))


def main():
    parser = argparse.ArgumentParser(description="Start an update on a device and watch it.")
    parser.add_argument("--device", default="127.0.0.1:50054",
                        help="the updater's gRPC address, HOST:PORT (default %(default)s)")
    parser.add_argument("--binary", default="all",
                        help="a binary, comma-separated binaries, or all (default %(default)s)")
    parser.add_argument("--base-url", default="",
                        help="firmware server base URL (default: the device's own)")
    parser.add_argument("--proto", type=pathlib.Path, default=DEFAULT_PROTO, help="the service schema")
    args = parser.parse_args()
    console = Console(highlight=False)

    with tempfile.TemporaryDirectory(prefix="hmi-client-stubs.") as stub_dir:
        pb2, pb2_grpc = load_stubs(args.proto, stub_dir)
        # The service is cleartext HTTP/2 without authentication: the device
        # keeps its port reachable from the HMI only.
        with grpc.insecure_channel(args.device) as channel:
            stub = pb2_grpc.NuvekEdgeUpdaterStub(channel)

            # 1. Health: answered at once, even while an update runs.
            try:
                health = stub.GetHealth(pb2.GetHealthRequest(), timeout=10, wait_for_ready=True)
            except grpc.RpcError as error:
                console.print(f"[red]Cannot reach the updater at {args.device}:[/] {escape(error.details() or '')}")
                return 3
            console.print(f"Connected to {health.service} {health.version} at {args.device}")

            # 2. Start the update. Wrong word or binary list: INVALID_ARGUMENT before any message.
            request = pb2.RunUpdateRequest(binary=args.binary, base_url=args.base_url, confirm_token=CONFIRM_TOKEN)
            call = stub.RunUpdate(request)  # no deadline: stopping a unit alone may take minutes
            board = Board()
            try:
                # 3. Follow the stream: kind 1 first, kind 2 per event, kind 3 last.
                # A refusal arrives instead of the first message, before the display starts.
                board.take(next(call))
                with Live(board.render(), console=console, refresh_per_second=8) as live:
                    for message in call:
                        board.take(message)
                        live.update(board.render())
                if not console.is_terminal:
                    console.line()  # Live leaves the last line open when it only prints its final state
            except StopIteration:
                pass  # no message at all: reported below
            except grpc.RpcError as error:
                if error.code() == grpc.StatusCode.INVALID_ARGUMENT:
                    console.print(f"[red]Refused:[/] {escape(error.details() or '')}")
                    return 2
                console.print(f"[red]The stream broke off ({error.code().name}):[/] {escape(error.details() or '')}")
                return 3
            except KeyboardInterrupt:
                # Leaving ends our stream only; the update runs to its end on the device.
                call.cancel()
                console.print("Stopped watching; the update goes on on the device.")
                return 130

    # 4. The call ends with OK even when the update failed: the last message says how it went.
    finished = board.finished
    if finished is None:
        console.print("[red]The stream ended without a finished message (the updater stopped during the run).[/]")
        return 3
    if finished.success:
        console.print(f"[green]Outcome: {escape(finished.message)} (exit code {finished.exit_code})[/]")
    else:
        console.print(f"[red]Outcome: the update failed (exit code {finished.exit_code}):[/] {escape(finished.message)}")
    console.rule("run log", align="left")
    console.print(finished.log, markup=False, end="", soft_wrap=True)
    return 0 if finished.success else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # before the update started
        sys.exit(130)
