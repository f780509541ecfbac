#!/usr/bin/env python3
"""Where start-up time goes: the program and the reference host, started in turn,
each step dated from the moment it was launched.

Needs a benchmark build (configured with -DBRIXEL_STARTUP_TRACE=ON), whose programs
write "[trace] NAME EPOCH_US" lines: the native side's steps, every asset request
and, from the program's page, its own performance.now() marks (sent through a
message handler of their own once the page has been painted). The content's first
appearance on the screen is seen from outside, by bench-paint-probe, as in
run_bench.py. The help overlay is dismissed first with the test host of an
ordinary build (--host-build), as on a user's every start but the first.

    trace_startup.py --build-dir build-trace [--host-build build] [-n 5]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_bench  # noqa: E402  (its fixtures: the X server, the home, process trees)

# The steps in the order they happen, with the label the report gives each.
STEPS = [
    ("exec", "process start (exec)"),
    ("app_main", "application exec"),
    ("catalogue_bound", "catalogue bound"),
    ("options_read", "command line read"),
    ("registered", "application registered (session bus asked)"),
    ("instance_checked", "one-per-session check done"),
    ("gtk_ready", "GTK initialised, application started"),
    ("web_context_made", "web context made (WebKit's own side set up)"),
    ("web_view_made", "web view made"),
    ("window_built", "window and web view built"),
    ("web_process_launch", "web process launched"),
    ("window_shown", "window shown"),
    ("setup_done", "setup hook done (menu, self-heal, diagnostics)"),
    ("load_started", "load started"),
    ("first_request", "first request (the document)"),
    ("load_committed", "document committed"),
    ("page.document_start", "page: document start"),
    ("style_request", "style sheet asked for (native side)"),
    ("script_request", "module script asked for (native side)"),
    ("page.dom_content_loaded", "page: DOMContentLoaded (module script run)"),
    ("page.screen_built", "page: screen built"),
    ("page.frame_started", "page: first frame begins"),
    ("page.first-contentful-paint", "page: first contentful paint"),
    ("page.frame_painted", "page: first frame painted"),
    ("content_painted", "content on the screen (probe)"),
    ("load_finished", "load finished"),
]


def start_once(bench, argv):
    """Marks of one start, in ms from its launch."""
    marks = {}
    launched = time.time() * 1e6
    probe = subprocess.Popen(
        [bench.tool("bench-paint-probe"), "--colour", run_bench.CONTENT_COLOUR, "--block",
         run_bench.CONTENT_BLOCK, "--timeout-ms", "30000", "--", *argv],
        env=bench.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def read_marks():
        for line in probe.stderr:
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "[trace]":
                marks.setdefault(" ".join(parts[1:-1]), (float(parts[-1]) - launched) / 1e3)
    reader = threading.Thread(target=read_marks, daemon=True)
    reader.start()
    answer = run_bench.json.loads(probe.stdout.readline())
    if answer["first_paint_ms"] >= 0:
        marks["content_painted"] = answer["first_paint_ms"]
    time.sleep(2.5)  # the page reports its marks a second after its first frame
    tree = run_bench.process_tree(answer["pid"])
    os.kill(answer["pid"], signal.SIGTERM)
    run_bench.wait_gone(tree)
    probe.wait(15)
    reader.join(5)
    requests = [t for name, t in marks.items() if name.startswith("request ")]
    if requests:
        marks["first_request"] = min(requests)
    for name, t in list(marks.items()):
        if name.startswith("request /assets/index-"):
            kind = "script" if name.endswith(".js") else "style" if name.endswith(".css") else None
            if kind:
                marks.setdefault(f"{kind}_request", t)
    return marks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="a build with BRIXEL_STARTUP_TRACE=ON")
    parser.add_argument("--host-build", default=os.path.join(run_bench.ROOT, "build"),
                        help="an ordinary build with the test host")
    parser.add_argument("-n", type=int, default=5, help="starts of each program")
    args = parser.parse_args()
    trace_build = os.path.abspath(args.build_dir)
    bench = run_bench.Bench(os.path.abspath(args.host_build), run_bench.PROFILES["short"])
    bench.tools = os.path.join(trace_build, "bench")
    programs = {"Brixel": [os.path.join(trace_build, "brixel")],
                "least host": [bench.tool("bench-ref-host")]}
    runs = {name: [] for name in programs}
    try:
        bench.dismiss_help()
        for run in range(args.n + 1):  # run 0 warms the caches
            order = list(programs) if run % 2 else list(programs)[::-1]
            for name in order:
                marks = start_once(bench, programs[name])
                if run > 0:
                    runs[name].append(marks)
    finally:
        bench.close()

    print(f"| step (median ms from launch, {args.n} starts each) | " + " | ".join(programs) + " |")
    print("|---|" + "---|" * len(programs))
    for key, label in STEPS:
        cells = []
        for name in programs:
            values = [m[key] for m in runs[name] if key in m]
            cells.append(f"{statistics.median(values):.0f}" if values else "-")
        if any(c != "-" for c in cells):
            print(f"| {label} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
