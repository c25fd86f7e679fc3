"""A child interpreter that makes many routine calls, and the calls it makes.
The window tests start one for each test; the benchmark one for its many calls.

    python -m support.child CALLS RESULT

CALLS is a JSON list of calls as call() writes them. The child makes them one
after another and writes to the JSON file RESULT what each returned, its
resident memory and open descriptors after each, its resident memory once
malloc_trim has handed freed memory back, and whatever reached Python's
sys.stdout. That is swapped for a buffer, so whatever reaches file descriptor 1
was written by the native code. A call that raises has {"raised": NAME} for
its result, and the child goes on with the next call. "signals" counts the
signals that the "note" handler took; once a call has started the ticker, a
thread counting as often as the interpreter lets it, "ticks" holds how often it
counted during each call. Calls that handlers or threads make during a call
(see ACTIONS) have their results in "nested" and "thread_results".
"""

import ctypes
import functools
import io
import json
import operator
import os
import signal
import sys
import threading
import time
import uuid
from decimal import Decimal
from fractions import Fraction

import vorla
from support.xvfb import RECONNECT_PAUSE

# Seconds a step of a child may take: starting and opening its first window, opening
# the next, or exiting after the last. The waits count from the last step, not from the
# start, so that a child's many calls may take as long as a busy machine needs (a cold
# CI run on two cores took over 120 s for the sanitizer's 201 calls in a row) while a
# call that hangs still fails after this long.
STEP_LIMIT = 30

# Arguments of types JSON has none for, sent as {type name: str(value)}.
TAGGED = {"Decimal": Decimal, "Fraction": Fraction}
noted_signals = []


def note_signal(number, frame):
    """A handler that returns, as a program's own handler may."""
    noted_signals.append(number)


HANDLERS = {"SIG_IGN": signal.SIG_IGN, "default_int_handler": signal.default_int_handler, "note": note_signal}


def set_handler(number, handler):
    signal.signal(number, HANDLERS[handler])


ticks = [0]
nested_outcomes = []
thread_results = []
threads = []
# How long the child waits at the end for the threads it started.
THREAD_JOIN_TIMEOUT = 60


def count_ticks():
    while True:
        ticks[0] += 1
        time.sleep(0.001)


def start_ticker():
    threading.Thread(target=count_ticks, daemon=True).start()


def outcome_of(routine, *args):
    """What a routine call returned, or {"raised": NAME}."""
    try:
        return getattr(vorla.tests, routine)(*args)
    except (Exception, KeyboardInterrupt) as error:
        return {"raised": type(error).__name__}


def call_on_signal(number, routine, *args):
    """On signal number, the handler makes the call, inside whatever call is running."""
    signal.signal(number, lambda *_: nested_outcomes.append(outcome_of(routine, *args)))


def call_in_thread_on_signal(number, routine, *args):
    """On the first signal number, the handler starts a thread that makes the call."""

    def start(*_):
        signal.signal(number, signal.SIG_IGN)
        thread = threading.Thread(target=lambda: thread_results.append(outcome_of(routine, *args)), daemon=True)
        threads.append(thread)
        thread.start()

    signal.signal(number, start)


def busy_signals(interval):
    """SIGALRM every interval seconds, with a handler that runs Python code for a while, as a
    sampling profiler's does: the interpreter may hand its lock to another thread there."""
    signal.signal(signal.SIGALRM, lambda *_: sum(range(20000)))
    signal.setitimer(signal.ITIMER_REAL, interval, interval)


def call_with_signal_pending(number, routine, *args):
    """The call made with signal number arrived but not yet handled: map sends it and makes
    the call from C, so no Python code runs between, where the handler would. libc's kill,
    as os.kill runs the handlers itself from 3.12 on."""
    send = functools.partial(ctypes.CDLL(None).kill, os.getpid(), number)
    make = functools.partial(getattr(vorla.tests, routine), *args)
    return list(map(operator.methodcaller("__call__"), [send, make]))[1]


def redirect_stdout_on_signal(number, path):
    """On signal number, the handler puts a descriptor of the file at path on fd 1."""

    def redirect(*_):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.dup2(fd, 1)
        os.close(fd)

    signal.signal(number, redirect)


# What a child may call besides the routines: the tests close and reopen
# descriptors, set signal handlers (by name, from HANDLERS, or ones that make
# calls), start the ticker and make a call with a signal pending.
ACTIONS = {
    "os.close": os.close,
    "os.open": os.open,
    "signal.signal": set_handler,
    "start_ticker": start_ticker,
    "call_on_signal": call_on_signal,
    "call_in_thread_on_signal": call_in_thread_on_signal,
    "busy_signals": busy_signals,
    "call_with_signal_pending": call_with_signal_pending,
    "redirect_stdout_on_signal": redirect_stdout_on_signal,
}


def call(routine, *args, env=None):
    """One routine call for a child to make, with environment entries set
    around it (None removes an entry)."""
    return [routine, [encode(arg) for arg in args], env or {}]


def new_title():
    return f"vorla-test-{uuid.uuid4().hex[:12]}"


def repeated(*parts):
    """A str argument that the child builds from (text, count) parts: a title of
    megabytes does not fit on a command line."""
    return {"repeated": [list(part) for part in parts]}


def build_repeated(parts):
    return "".join(text * count for text, count in parts)


def encode(value):
    kind = type(value).__name__
    return {kind: str(value)} if kind in TAGGED else value


def decode(value):
    if isinstance(value, dict):
        ((kind, text),) = value.items()
        return build_repeated(text) if kind == "repeated" else TAGGED[kind](text)
    return value


def set_environ(values):
    for name, value in values.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def resident_pages():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1])


def run(calls):
    python_stdout = sys.stdout = io.StringIO()
    outcome = {"results": [], "rss_pages": [], "open_fds": [], "ticks": []}
    for index, (routine, args, env) in enumerate(calls):
        if index:
            time.sleep(RECONNECT_PAUSE)
        saved = {name: os.environ.get(name) for name in env}
        set_environ(env)
        function = ACTIONS.get(routine) or getattr(vorla.tests, routine)
        args = [decode(arg) for arg in args]
        ticks_before = ticks[0]
        try:
            result = function(*args)
        except (Exception, KeyboardInterrupt) as error:
            result = {"raised": type(error).__name__}
        outcome["ticks"].append(ticks[0] - ticks_before)
        outcome["results"].append(result)
        set_environ(saved)
        outcome["rss_pages"].append(resident_pages())
        outcome["open_fds"].append(len(os.listdir("/proc/self/fd")))
    signal.setitimer(signal.ITIMER_REAL, 0)
    for thread in threads:
        thread.join(THREAD_JOIN_TIMEOUT)
    outcome["nested"] = nested_outcomes
    outcome["thread_results"] = thread_results
    sys.stdout = sys.__stdout__
    outcome["python_stdout"] = python_stdout.getvalue()
    outcome["signals"] = len(noted_signals)
    ctypes.CDLL(None).malloc_trim(0)
    outcome["trimmed_rss_pages"] = resident_pages()
    return outcome


if __name__ == "__main__":
    calls, result_path = json.loads(sys.argv[1]), sys.argv[2]
    outcome = run(calls)
    with open(result_path, "w") as out:
        json.dump(outcome, out)
