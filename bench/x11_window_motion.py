#!/usr/bin/env python3
"""What a picture of a captured X11 window costs when someone types into it, against when all of
it moves; the X server counted, in interleaved rounds.

Usage: bench/x11_window_motion.py [BUILD_DIR] [SECONDS] [ROUNDS] [OTHER_BUILD_DIR]

A private Xvfb of 1920 x 1080 shows the benchmark picture in a window of the same size, which
sharecap captures (`capture window ID 30 1920 0`). Each round (default 5) runs two steps of
SECONDS each (default 5), typing then full motion: a client types one 8 x 14 glyph 30 times a
second into the window (typing_cpu.py's typist), or the window scrolls the picture by 4 rows 30
times a second (x11_compare.sh's motion). A step's cost per picture is sharecap's CPU plus what
the X server spent meanwhile beyond what the typing or the scrolling alone cost it over as long
just before. Printed: each round, then the median of the rounds with their range, for typing,
full motion and their ratio. With OTHER_BUILD_DIR, its sharecap takes its turn in every round
too, on the same screen, so that two builds are compared under the same load.
"""
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import typing_cpu as t  # noqa: E402  the private screen, the typist and the counters
import x11_motion as m  # noqa: E402  the capture runs and the X server's share

ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0


def cost(xvfb, argv, env):
    """ms of CPU per picture (the process's and the X server's beyond the activity alone, then
    each of the two), and the pictures."""
    alone = m.server_alone(xvfb, SECONDS)
    pictures, cpu, server = m.capture(xvfb, argv, env)
    extra = max(server - alone, 0)
    if not pictures:
        return float("nan"), float("nan"), float("nan"), 0
    return 1000 * (cpu + extra) / pictures, 1000 * cpu / pictures, 1000 * extra / pictures, pictures


def summary(name, values):
    return (f"{name} {statistics.median(values):.3f} (range {min(values):.3f} to "
            f"{max(values):.3f})")


def main():
    t.SECONDS = SECONDS
    t.WIDTH, t.HEIGHT = 1920, 1080
    xvfb, display = t.start_xvfb()
    env = dict(os.environ, DISPLAY=display, SHARECAP_BACKEND="x11")
    client = None
    try:
        client = t.Client(display)
        window = client.command("window 0 0 1920 1080 FFFFFF title=Typing").split()[1]
        client.command(f"scroll {window} {t.PICTURE} 1 1")
        time.sleep(0.5)
        client.command(f"stop {window}")
        builds = [t.BUILD] + [os.path.abspath(d) for d in sys.argv[4:5]]
        print(f"window of 1920x1080 at 30 fps, {ROUNDS} rounds of {SECONDS:g} s a step, "
              "X server counted")
        results = {build: ([], [], [], [], []) for build in builds}
        for round_ in range(ROUNDS):
            for build in builds:
                argv = [os.path.join(build, "bin", "sharecap"), "capture", "window", window, "30",
                        "1920", "0"]
                stop = threading.Event()
                typist = threading.Thread(target=t.type_text, args=(client, window, stop))
                typist.start()
                typed, own, server, typed_pictures = cost(xvfb, argv, env)
                stop.set()
                typist.join()
                client.command(f"scroll {window} {t.PICTURE} 30 4")
                moved, _, _, moved_pictures = cost(xvfb, argv, env)
                client.command(f"stop {window}")
                typing, process, x_server, motion, ratios = results[build]
                typing.append(typed)
                process.append(own)
                x_server.append(server)
                motion.append(moved)
                ratios.append(typed / moved)
                print(f"round {round_ + 1} {build}: typing {typed:6.2f} ms a picture "
                      f"({own:.2f} process + {server:.2f} X server; {typed_pictures} pictures), "
                      f"full motion {moved:6.2f} ms "
                      f"({moved_pictures}), ratio {typed / moved:.3f}")
        for build, (typing, process, x_server, motion, ratios) in results.items():
            print(build)
            print("  " + summary("typing ms", typing) + " = " + summary("process", process) +
                  " + " + summary("X server", x_server))
            print("  " + summary("full motion ms", motion))
            print("  " + summary("typing / full motion", ratios))
    finally:
        if client:
            client.process.stdin.close()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
