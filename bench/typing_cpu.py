#!/usr/bin/env python3
"""CPU per picture of whole capture processes on a private X screen where someone types.

Usage: bench/typing_cpu.py [BUILD_DIR] [SECONDS]

Starts its own Xvfb (1920 x 1080, display chosen through -displayfd), shows the benchmark screen
picture in a full-screen window of x11-desktop-client, and "types" over it: one 8 x 14 glyph 30
times a second, advancing like text, so that each picture differs from the last in a few rows.
On that same screen it runs, one after another, for SECONDS each (default 10):

  sharecap      BUILD_DIR/bin/sharecap capture display ID 30 1920 0 (the X11 backend)
  ffmpeg        x11grab at 30 fps, MJPEG 4:2:0 (-q:v 5), to a pipe
  gstreamer     ximagesrc at 30 fps, jpegenc quality 70 (I420), to a pipe

and prints, for each, the pictures it wrote, its user + system CPU (all its threads, from
wait4), the CPU per picture, the X server's extra CPU per picture (its CPU during the run less
what it spends on the typing alone over the same time) and the mean picture size. The peers are
not installed by scripts/setup.sh; one that is missing is reported as such.
"""
import os
import select
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
PICTURE = os.path.join(HERE, "..", "..", "shared", "bench", "screen-1080p.ppm")
WIDTH, HEIGHT, FPS = 1920, 1080, 30


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp", "-screen", "0",
         f"{WIDTH}x{HEIGHT}x24"],
        pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 10)
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            sys.exit("typing_cpu: Xvfb did not report a display")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


class Client:
    """x11-desktop-client: one command a line, one answer a line. It is started through a shell
    that ends at once, so that it is no descendant of this script: sharecap leaves its parent's
    applications and their descendants out of a display capture."""

    def __init__(self, display):
        client = os.path.join(BUILD, "bin", "x11-desktop-client")
        self.process = subprocess.Popen(
            # A background job's standard input is /dev/null before any redirection, hence 3.
            ["sh", "-c", 'exec 3<&0; "$0" <&3 3<&- &', client], env=dict(os.environ, DISPLAY=display),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()


def type_text(client, window, stop):
    """One glyph a frame, left to right, line after line, over the picture's lower half."""
    x, y = 40, 560
    deadline = time.monotonic()
    while not stop.is_set():
        client.command(f"rect {window} {x} {y} 8 14 202020")
        x += 9
        if x > WIDTH - 60:
            x, y = 40, y + 18 if y < HEIGHT - 60 else 560
        deadline += 1 / FPS
        time.sleep(max(0, deadline - time.monotonic()))


def count_jpegs(data):
    return data.count(b"\xff\xd8\xff")


def count_v_frames(data):
    count, at = 0, 0
    while at + 5 <= len(data):
        length = int.from_bytes(data[at + 1:at + 5], "big")
        if at + 5 + length > len(data):
            break
        count += data[at] == ord("V")
        at += 5 + length
    return count


def cpu_of(pid):
    """User + system CPU seconds of a running process, from /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(name, argv, env, counter, stop_by):
    """Runs one capturer for SECONDS; returns (pictures, cpu seconds, bytes)."""
    if argv is None:  # the typing alone, for the X server's own share
        time.sleep(SECONDS)
        return 0, 0.0, 0
    process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    chunks = []
    reader = threading.Thread(target=lambda: chunks.append(process.stdout.read()))
    reader.start()
    time.sleep(SECONDS)
    if stop_by == "stdin":
        process.stdin.close()
    else:
        process.send_signal(signal.SIGINT)
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    reader.join()
    data = b"".join(chunks)
    return counter(data), usage.ru_utime + usage.ru_stime, len(data)


def main():
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, SHARECAP_BACKEND="x11")
    try:
        client = Client(display)
        window = client.command(f"window 0 0 {WIDTH} {HEIGHT} FFFFFF title=Typing").split()[1]
        # The picture is shown once, then left still.
        client.command(f"scroll {window} {PICTURE} 1 1")
        time.sleep(0.5)
        client.command(f"stop {window}")
        listing = subprocess.run([os.path.join(BUILD, "bin", "sharecap"), "list"], env=env,
                                 capture_output=True, text=True).stdout
        display_id = listing.split('"id":')[1].split(",")[0]

        capturers = [
            ("typing", None, None, None),
            ("sharecap", [os.path.join(BUILD, "bin", "sharecap"), "capture", "display", display_id,
                          str(FPS), str(WIDTH), "0"], count_v_frames, "stdin"),
            ("ffmpeg", ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate",
                        str(FPS), "-video_size", f"{WIDTH}x{HEIGHT}", "-i", display, "-c:v",
                        "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "5", "-f", "mjpeg", "pipe:1"],
             count_jpegs, "signal"),
            ("gstreamer", ["gst-launch-1.0", "-q", "-e", "ximagesrc", f"display-name={display}",
                           "!", f"video/x-raw,framerate={FPS}/1", "!", "videoconvert", "!",
                           "video/x-raw,format=I420", "!", "jpegenc", "quality=70", "!", "fdsink",
                           "fd=1"], count_jpegs, "signal"),
        ]
        print(f"{WIDTH}x{HEIGHT} at {FPS} fps, typing one glyph a frame, {SECONDS:g} s each")
        for name, argv, counter, stop_by in capturers:
            stop = threading.Event()
            typist = threading.Thread(target=type_text, args=(client, window, stop))
            typist.start()
            server_before = cpu_of(xvfb.pid)
            try:
                pictures, cpu, size = run(name, argv, env, counter, stop_by)
            except FileNotFoundError:
                print(f"{name:10s} not installed")
                continue
            finally:
                stop.set()
                typist.join()
            server = cpu_of(xvfb.pid) - server_before
            if argv is None:
                typing_server = server
                print(f"typing alone: X server {server:.2f} CPU s")
                continue
            server_per = 1000 * max(server - typing_server, 0) / pictures if pictures else 0
            per = 1000 * cpu / pictures if pictures else float("nan")
            mean = size / pictures / 1024 if pictures else 0
            print(f"{name:10s} {pictures:4d} pictures, {cpu:6.2f} CPU s: {per:6.2f} ms CPU per "
                  f"picture (+{server_per:5.2f} ms in the X server), {100 * cpu / SECONDS:5.1f}% "
                  f"of one core, {mean:6.1f} KiB per picture")
    finally:
        client.process.stdin.close()  # end-of-file ends the client
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
