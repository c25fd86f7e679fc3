"""A virtual X server of one's own.

    python -m support.xvfb [--no-glx] [--screen WxHxDEPTH] -- COMMAND [ARGS...]

runs COMMAND with DISPLAY set to a new Xvfb (and XDG_SESSION_TYPE to x11) and
exits with its status. The server is stopped, and waited for, once the command
has ended.
"""

import argparse
import contextlib
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Xvfb may refuse a connection opened within about a millisecond of the previous
# one closing, so whatever connects again right after a window closed waits this
# long first.
RECONNECT_PAUSE = 0.05

SCREEN = "1920x1080x24"
# How long a command that Ctrl+C reached gets to end on its own.
STOP_TIMEOUT = 10


@contextlib.contextmanager
def xvfb(glx=True, screen=SCREEN, timeout=10, options=()):
    """The name (":N") of a new Xvfb's display, the server stopped and reaped on exit.

    Xvfb picks a free display number itself and writes it to a pipe once it takes
    connections (-displayfd), so servers started side by side never collide.
    With glx=False the server offers no GLX extension; options are more of Xvfb's."""
    command = ["Xvfb", "-screen", "0", screen, "-nolisten", "tcp", *options]
    if not glx:
        command += ["-extension", "GLX"]
    read_end, write_end = os.pipe()
    with tempfile.TemporaryFile() as log, os.fdopen(read_end, "rb", buffering=0) as numbers:
        try:
            server = subprocess.Popen(
                [*command, "-displayfd", str(write_end)],
                pass_fds=[write_end],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
            )
        finally:
            # Only Xvfb holds the write end, so the pipe ends when Xvfb does.
            os.close(write_end)
        try:
            display = f":{read_display_number(numbers, server, log, timeout)}"
            wait_for_socket(display, server, log, timeout)
            yield display
        finally:
            stop(server, timeout)


def read_display_number(numbers, server, log, timeout):
    """The display number Xvfb writes to the pipe once it is ready."""
    deadline = time.monotonic() + timeout
    text = b""
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            fail(f"Xvfb gave no display number within {timeout} s", log)
        if select.select([numbers], [], [], left)[0]:
            chunk = numbers.read(16)
            if not chunk:
                fail(f"Xvfb exited with {server.wait()} before it took connections", log)
            text += chunk
    return int(text)


def wait_for_socket(display, server, log, timeout):
    socket = Path(f"/tmp/.X11-unix/X{display[1:]}")
    deadline = time.monotonic() + timeout
    while not socket.exists():
        if server.poll() is not None:
            fail(f"Xvfb on {display} exited with {server.returncode}", log)
        if time.monotonic() > deadline:
            fail(f"no {socket} within {timeout} s", log)
        time.sleep(0.01)


def fail(message, log):
    log.seek(0)
    raise RuntimeError(f"{message}; its output:\n{log.read().decode(errors='replace')}")


def stop(server, timeout):
    server.terminate()
    try:
        server.wait(timeout)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def run(command, glx=True, screen=SCREEN):
    """Run command on a new Xvfb; its exit status, 128 + N when signal N ended it."""
    with xvfb(glx, screen) as display:
        # A GLFW built for both X11 and Wayland (3.4 on, as Debian 13 and sid ship
        # it) tries Wayland first unless the session type says X11, and libwayland
        # then prints an error on stderr when XDG_RUNTIME_DIR is not set.
        env = {**os.environ, "DISPLAY": display, "XDG_SESSION_TYPE": "x11"}
        try:
            child = subprocess.Popen(command, env=env)
        except OSError as error:
            print(f"{command[0]}: {error.strerror}", file=sys.stderr)
            return 127
        try:
            status = child.wait()
        except KeyboardInterrupt:
            # Ctrl+C reached the command too: it gets a while to end on its own (pytest prints its
            # summary), and the run ends as one that Ctrl+C stopped, without a traceback of this wait.
            with contextlib.suppress(subprocess.TimeoutExpired):
                child.wait(STOP_TIMEOUT)
            status = -signal.SIGINT
        finally:
            if child.poll() is None:
                child.terminate()
                child.wait()
    return status if status >= 0 else 128 - status


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        sys.exit(__doc__)
    split = argv.index("--")
    parser = argparse.ArgumentParser(prog="python -m support.xvfb", usage=__doc__.strip().splitlines()[0])
    parser.add_argument("--no-glx", action="store_true", help="a server without the GLX extension")
    parser.add_argument("--screen", default=SCREEN, help=f"size and depth of the screen (default {SCREEN})")
    options = parser.parse_args(argv[:split])
    # Stopped from outside, still stop the command and the server.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    return run(argv[split + 1 :], glx=not options.no_glx, screen=options.screen)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
