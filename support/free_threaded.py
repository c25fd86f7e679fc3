"""What vorla must do in a free-threaded interpreter, checked on an X server: the
tests run these against a source build, scripts/check-wheels against the cp3Xt wheels.

Each check starts support/free_threaded_child.py in the interpreter given,
with the environment given (DISPLAY among it), and returns (passed, detail).
Every wait is bounded.
"""

import json
import signal
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

from support import xwindow
from support.xvfb import RECONNECT_PAUSE

CHILD = Path(__file__).with_name("free_threaded_child.py")
# How long each window of the two threads stays open once seen: the other
# thread's window would show up meanwhile if the calls overlapped.
HOLD = 0.5
WINDOW_TIMEOUT = 30
RUN_TIMEOUT = 60
# gc.collect() with another thread's window running.
GC_LIMIT = 1.0
INTERRUPT_TIMEOUT = 10


def title():
    return f"vorla-ft-{uuid.uuid4().hex[:8]}"


def read_result(path):
    return json.loads(path.read_text()) if path.exists() else None


def start(python, env, *args, flags=()):
    return subprocess.Popen(
        [python, *flags, str(CHILD), *map(str, args)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        env=env,
        text=True,
    )


def ended(child, timeout):
    """The child's stderr once it has exited, killing it after timeout seconds."""
    try:
        _, stderr = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        _, stderr = child.communicate()
    return stderr


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "nothing on stderr"


def two_threads(disp, python, env, work):
    """Two threads call at once: never both windows mapped; both return 0, or one 0 and one RuntimeError."""
    names = (title(), title())
    result = Path(work) / f"threads-{names[0]}.json"
    child = start(python, env, "threads", *names, result)
    seen, both = [], False
    deadline = time.monotonic() + RUN_TIMEOUT
    while child.poll() is None and time.monotonic() < deadline:
        windows = {name: xwindow.mapped_window(disp, name) for name in names}
        both |= all(windows.values())
        for name, window in windows.items():
            if window is not None and name not in seen:
                seen.append(name)
                held_until = time.monotonic() + HOLD
                while time.monotonic() < held_until:
                    both |= all(xwindow.mapped_window(disp, other) for other in names)
                    time.sleep(0.02)
                xwindow.request_close(disp, window)
        time.sleep(0.02)
    stderr = ended(child, 1)
    results = read_result(result)
    if child.returncode != 0 or results is None:
        return False, f"the child ended with {child.returncode} ({last_line(stderr)})"
    if both:
        return False, f"both windows were mapped at once; the calls returned {results}"
    if sorted(results, key=str) not in ([0, 0], [0, "RuntimeError"]):
        return False, f"the calls returned {results}"
    return True, f"one window at a time ({len(seen)} seen), the calls returned {results}"


def collect_during_run(disp, python, env, work):
    """gc.collect() in another thread returns within GC_LIMIT while a window runs."""
    name = title()
    seen = Path(work) / f"seen-{name}"
    result = Path(work) / f"gc-{name}.json"
    child = start(python, env, "gc", name, seen, result)
    try:
        window = xwindow.find_window(disp, name, WINDOW_TIMEOUT, child)
        seen.touch()
        timing = xwindow.wait_for(lambda: read_result(result), GC_LIMIT + INTERRUPT_TIMEOUT, "gc.collect()")
        still_open = xwindow.mapped_window(disp, name) is not None
        xwindow.request_close(disp, window)
    except (RuntimeError, TimeoutError) as failure:
        child.kill()
        return False, f"{failure} ({last_line(ended(child, 1))})"
    stderr = ended(child, RUN_TIMEOUT)
    outcome = read_result(result)
    if child.returncode != 0 or "result" not in outcome:
        return False, f"the child ended with {child.returncode} ({last_line(stderr)})"
    took = timing["gc_seconds"]
    detail = f"gc.collect() took {took:.3f} s with the window {'open' if still_open else 'gone'}"
    ok = took < GC_LIMIT and still_open and outcome["result"] == 0
    return ok, f"{detail}; the call returned {outcome['result']}"


def interrupt(disp, python, env, work):
    """Ctrl+C during a window on the main thread ends the call with KeyboardInterrupt."""
    name = title()
    result = Path(work) / f"sigint-{name}.json"
    child = start(python, env, "sigint", name, result)
    try:
        xwindow.find_window(disp, name, WINDOW_TIMEOUT, child)
    except (RuntimeError, TimeoutError) as failure:
        child.kill()
        return False, f"{failure} ({last_line(ended(child, 1))})"
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    stderr = ended(child, INTERRUPT_TIMEOUT)
    took = time.monotonic() - sent
    outcome = read_result(result)
    if child.returncode != 0 or outcome is None:
        return False, f"the child ended with {child.returncode} {took:.2f} s after SIGINT ({last_line(stderr)})"
    ok = outcome["result"] == "KeyboardInterrupt"
    return ok, f"the call ended in {outcome['result']} {took:.2f} s after SIGINT"


def interrupt_wait(disp, python, env, work):
    """Ctrl+C during the main thread's wait for another thread's window ends that call with
    KeyboardInterrupt, while the window runs on; closed, that window's call returns 0."""
    name = title()
    seen, waiting = Path(work) / f"seen-{name}", Path(work) / f"waiting-{name}"
    result = Path(work) / f"sigint-wait-{name}.json"
    child = start(python, env, "sigint-wait", name, seen, waiting, result)
    try:
        window = xwindow.find_window(disp, name, WINDOW_TIMEOUT, child)
        seen.touch()
        xwindow.wait_for(waiting.exists, WINDOW_TIMEOUT, "the main thread's call")
        time.sleep(HOLD)  # well into the wait
        sent = []

        def ended_by_ctrl_c():
            # A SIGINT that came before the call began to wait did nothing: send another.
            main = (read_result(result) or {}).get("main")
            if main is None and (not sent or time.monotonic() - sent[-1] >= HOLD):
                child.send_signal(signal.SIGINT)
                sent.append(time.monotonic())
            return main

        main = xwindow.wait_for(ended_by_ctrl_c, INTERRUPT_TIMEOUT, "the wait to end")
        took = time.monotonic() - sent[-1]
        still_open = xwindow.mapped_window(disp, name) is not None
        xwindow.request_close(disp, window)
    except (RuntimeError, TimeoutError) as failure:
        child.kill()
        return False, f"{failure} ({last_line(ended(child, 1))})"
    stderr = ended(child, RUN_TIMEOUT)
    outcome = read_result(result)
    if child.returncode != 0 or "thread" not in outcome:
        return False, f"the child ended with {child.returncode} ({last_line(stderr)})"
    detail = (
        f"the waiting call ended in {main} {took:.2f} s after SIGINT with the window {'open' if still_open else 'gone'}"
    )
    ok = main == "KeyboardInterrupt" and still_open and outcome["thread"] == 0
    return ok, f"{detail}; the window's call returned {outcome['thread']}"


def gil_stays_off(python, env, work):
    """Imported under -W error, vorla leaves the GIL off and prints nothing."""
    result = Path(work) / f"gil-{title()}.json"
    child = start(python, env, "gil", result, flags=("-W", "error"))
    stderr = ended(child, RUN_TIMEOUT)
    outcome = read_result(result)
    if child.returncode != 0 or outcome is None:
        return False, f"the import ended with {child.returncode} ({last_line(stderr)})"
    if outcome["gil_enabled"] or stderr:
        return False, f"sys._is_gil_enabled() is {outcome['gil_enabled']}; stderr: {last_line(stderr)}"
    return True, "sys._is_gil_enabled() is False after import under -W error, nothing on stderr"


WINDOW_CHECKS = {
    "two threads": two_threads,
    "gc.collect during a run": collect_during_run,
    "Ctrl+C": interrupt,
    "Ctrl+C during a wait": interrupt_wait,
}


def check_all(disp, python, env, work=None):
    """(name, passed, detail) for each check."""
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        found = [("GIL off", *gil_stays_off(python, env, scratch))]
        for name, check in WINDOW_CHECKS.items():
            time.sleep(RECONNECT_PAUSE)
            found.append((name, *check(disp, python, env, scratch)))
    return found
