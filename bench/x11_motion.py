#!/usr/bin/env python3
"""What a picture costs on X11 when little changes against when everything does, and 4K full motion
on two cores; side by side in one run, sharecap alone.

Usage: bench/x11_motion.py [BUILD_DIR] [SECONDS] [ROUNDS]

1. A private Xvfb of 1920 x 1080 shows the benchmark picture. For SECONDS each (default 10),
   sharecap (`capture display ID 30 1920 0`) captures it while a client types one 8 x 14 glyph 30
   times a second (typing_cpu.py's typist), then while a full-screen window scrolls the picture by
   4 rows 30 times a second (x11_compare.sh's motion). CPU per picture is the process's plus what
   the X server spent meanwhile beyond what the typing or the scrolling alone costs it; the ratio
   typing / full motion is printed. Typing, full motion and the floor below are taken in ROUNDS
   rounds (default 3), one after the other, and each figure is the median over the rounds with
   its lowest and highest.
   Beside full motion, the floor it is held against, in the same run: the bare tjCompress2 of the
   same 1920 x 1080 pictures (`sharecap_bench`'s BM_BareEncodeOf, median of 3 interleaved
   repetitions), of one buffer kept in the caches and of fresh pictures, each written just
   before by another thread as the X server writes a grab (that thread's copy is the least a grab
   costs the server).
2. A private Xvfb of 3840 x 2160 shows the picture tiled 2 x 2, scrolling by 4 rows 30 times a
   second; sharecap captures it at 30 per second under `taskset -c 0,1` (two cores; the X server
   is not pinned) and the pictures it wrote per second, from its first picture to its last, are
   printed against the 30 asked for (and, beside them, the count over the whole run, start
   included).
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import typing_cpu as t  # noqa: E402  the private screen, the typist and the counters

SECONDS = t.SECONDS
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
# The two cores of the 4K run (another pair when 0 and 1 are busy): X11_MOTION_CORES=4,5.
CORES = os.environ.get("X11_MOTION_CORES", "0,1")


def server_alone(xvfb, seconds):
    before = t.cpu_of(xvfb.pid)
    time.sleep(seconds)
    return t.cpu_of(xvfb.pid) - before


def capture(xvfb, argv, env):
    """Runs sharecap for SECONDS; (pictures, process CPU s, X server CPU s)."""
    server_before = t.cpu_of(xvfb.pid)
    pictures, cpu, _ = t.run("sharecap", argv, env, t.count_v_frames, "stdin")
    return pictures, cpu, t.cpu_of(xvfb.pid) - server_before


def steady_rate(xvfb, argv, env):
    """Runs sharecap for SECONDS, noting when each picture arrives; (pictures a second from the
    first picture to the last, pictures, process CPU s, X server CPU s). The start (connecting,
    the first grab and encode) is left out of the rate: it is not the stream's pace."""
    server_before = t.cpu_of(xvfb.pid)
    process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    arrivals = []

    def read():
        while True:
            header = process.stdout.read(5)
            if len(header) < 5:
                return
            payload = process.stdout.read(int.from_bytes(header[1:5], "big"))
            if header[0] == ord("V") and payload:
                arrivals.append(time.monotonic())

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(SECONDS)
    process.stdin.close()
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    reader.join()
    server = t.cpu_of(xvfb.pid) - server_before
    span = arrivals[-1] - arrivals[0] if len(arrivals) > 1 else float("nan")
    return (len(arrivals) - 1) / span, len(arrivals), usage.ru_utime + usage.ru_stime, server


def display_id(env):
    listing = subprocess.run([os.path.join(t.BUILD, "bin", "sharecap"), "list"], env=env,
                             capture_output=True, text=True).stdout
    return listing.split('"id":')[1].split(",")[0]


def per_picture(pictures, cpu, server, server_alone_s):
    """(ms CPU per picture with the X server's share, the process's, the X server's)."""
    n = max(pictures, 1)
    extra = max(server - server_alone_s, 0)
    return 1000 * (cpu + extra) / n, 1000 * cpu / n, 1000 * extra / n


def spread(values, digits):
    """The median of the values, with their lowest and highest."""
    ordered = sorted(values)
    f = f"{{:.{digits}f}}"
    return (f"{f.format(ordered[len(ordered) // 2])} "
            f"({f.format(ordered[0])} to {f.format(ordered[-1])})")


def bare_encodes():
    """The bare encode's CPU ms per picture by source (0 one cached buffer, 1 fresh pictures, 2
    pictures from memory), and the writer's copy ms per fresh picture."""
    out = subprocess.run(
        [os.path.join(t.BUILD, "bin", "sharecap_bench"), "--benchmark_filter=BM_BareEncodeOf",
         "--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        capture_output=True, text=True, check=True).stdout
    cpu, copy = {}, 0.0
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        source = int(b["run_name"].split("source:")[1].split("/")[0])
        cpu[source] = b["cpu_time"]
        if source == 1:
            copy = b.get("copy_ms", 0.0)
    return cpu, copy


def typing_against_motion():
    t.WIDTH, t.HEIGHT = 1920, 1080
    xvfb, display = t.start_xvfb()
    env = dict(os.environ, DISPLAY=display, SHARECAP_BACKEND="x11")
    client = None
    try:
        client = t.Client(display)
        window = client.command(f"window 0 0 1920 1080 FFFFFF title=Typing").split()[1]
        client.command(f"scroll {window} {t.PICTURE} 1 1")
        time.sleep(0.5)
        client.command(f"stop {window}")
        argv = [os.path.join(t.BUILD, "bin", "sharecap"), "capture", "display", display_id(env),
                "30", "1920", "0"]
        print(f"1920x1080 at 30 fps, {SECONDS:g} s each, X server counted, {ROUNDS} rounds "
              "(median, lowest to highest)")
        rows = {k: [] for k in ("typing", "typing process", "typing server", "motion",
                                "motion process", "motion server", "ratio", "cached", "fresh",
                                "memory", "copy", "process / cached", "total / cached",
                                "process / fresh", "total / fresh")}
        for _ in range(ROUNDS):
            stop = threading.Event()
            typist = threading.Thread(target=t.type_text, args=(client, window, stop))
            typist.start()
            typing_server = server_alone(xvfb, SECONDS)
            typing = per_picture(*capture(xvfb, argv, env), typing_server)
            stop.set()
            typist.join()

            client.command(f"scroll {window} {t.PICTURE} 30 4")
            scrolling_server = server_alone(xvfb, SECONDS)
            motion = per_picture(*capture(xvfb, argv, env), scrolling_server)
            client.command(f"stop {window}")
            bare, copy = bare_encodes()
            for name, value in (("typing", typing[0]), ("typing process", typing[1]),
                                ("typing server", typing[2]), ("motion", motion[0]),
                                ("motion process", motion[1]), ("motion server", motion[2]),
                                ("ratio", typing[0] / motion[0]), ("cached", bare[0]),
                                ("fresh", bare[1]), ("memory", bare[2]), ("copy", copy),
                                ("process / cached", motion[1] / bare[0]),
                                ("total / cached", motion[0] / bare[0]),
                                ("process / fresh", motion[1] / bare[1]),
                                ("total / fresh", motion[0] / (bare[1] + copy))):
                rows[name].append(value)
        for kind, name in (("typing", "typing"), ("motion", "full motion")):
            print(f"{name:12s} {spread(rows[kind], 2)} ms CPU per picture: "
                  f"{spread(rows[kind + ' process'], 2)} process + "
                  f"{spread(rows[kind + ' server'], 2)} X server")
        print(f"typing / full motion: {spread(rows['ratio'], 3)}")
        print(f"bare encode: one cached buffer {spread(rows['cached'], 2)} ms; fresh pictures "
              f"{spread(rows['fresh'], 2)} ms (+ {spread(rows['copy'], 2)} ms their copy in "
              f"another thread); from memory {spread(rows['memory'], 2)} ms")
        print(f"full motion / bare encode of one cached buffer: "
              f"{spread(rows['process / cached'], 3)} process, "
              f"{spread(rows['total / cached'], 3)} X server counted")
        print(f"full motion / bare encode of fresh pictures: "
              f"{spread(rows['process / fresh'], 3)} process, "
              f"{spread(rows['total / fresh'], 3)} X server counted (against the encode and "
              "the copy)")
    finally:
        if client:
            client.process.stdin.close()
        xvfb.terminate()
        xvfb.wait()


def tiled_picture(path):
    """The benchmark picture tiled 2 x 2, as a binary PPM."""
    with open(t.PICTURE, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:  # magic, width, height, maximum, then one whitespace byte
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    at += 1
    width, height = int(fields[1]), int(fields[2])
    rows = [data[at + y * width * 3: at + (y + 1) * width * 3] for y in range(height)]
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (2 * width, 2 * height))
        for _ in range(2):
            for row in rows:
                out.write(row + row)


def four_k_on_two_cores():
    t.WIDTH, t.HEIGHT = 3840, 2160
    xvfb, display = t.start_xvfb()
    env = dict(os.environ, DISPLAY=display, SHARECAP_BACKEND="x11")
    client = None
    try:
        with tempfile.TemporaryDirectory() as folder:
            picture = os.path.join(folder, "screen-4k.ppm")
            tiled_picture(picture)
            client = t.Client(display)
            window = client.command("window 0 0 3840 2160 000000 title=Scroll").split()[1]
            client.command(f"scroll {window} {picture} 30 4")
            time.sleep(1)
            argv = ["taskset", "-c", CORES, os.path.join(t.BUILD, "bin", "sharecap"), "capture",
                    "display", display_id(env), "30", "3840", "0"]
            scrolling_server = server_alone(xvfb, SECONDS)
            rate, pictures, cpu, server = steady_rate(xvfb, argv, env)
            print(f"3840x2160 full motion on cores {CORES}: {pictures} pictures in {SECONDS:g} s, "
                  f"{rate:.2f} a second from the first to the last ({rate / 30:.3f} of 30; "
                  f"{pictures / SECONDS:.1f} a second with the start counted), "
                  f"{1000 * cpu / max(pictures, 1):.2f} ms CPU per picture in the process; "
                  f"the X server at {100 * server / SECONDS:.0f}% of a core "
                  f"({100 * scrolling_server / SECONDS:.0f}% for the scrolling alone)")
    finally:
        if client:
            client.process.stdin.close()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    typing_against_motion()
    four_k_on_two_cores()
