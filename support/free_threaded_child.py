"""What a free-threaded interpreter does with vorla, in a process of its own; support/free_threaded.py
watches its windows and reads what it wrote.

    python support/free_threaded_child.py threads TITLE_A TITLE_B RESULT
    python support/free_threaded_child.py gc TITLE SEEN RESULT
    python support/free_threaded_child.py sigint TITLE RESULT
    python support/free_threaded_child.py sigint-wait TITLE SEEN WAITING RESULT
    python [-W error] support/free_threaded_child.py gil RESULT

threads: two threads call a routine at once; RESULT gets what each returned.
gc: the main thread's window runs; once the file SEEN exists, another thread
times gc.collect() and writes that to RESULT at once, then the window's result.
sigint: a window on the main thread, with SIGINT's default handler put back
(a shell starts a command sent to the background with SIGINT ignored).
sigint-wait: another thread's window runs; once the file SEEN exists, the main
thread makes WAITING and calls a routine, which waits for that window, with
SIGINT's default handler for that call alone (SIGINT does nothing before or
after it); RESULT gets what the main thread's call returned as soon as it
returns, then the thread's too.
gil: whether the GIL is on once vorla is imported.

Run by path, so that nothing but the standard library and vorla is loaded.
"""

import gc
import json
import os
import signal
import sys
import threading
import time

import vorla

WIDTH, HEIGHT = 160, 120
# How long the gc thread waits for the window to be seen.
SEEN_TIMEOUT = 60


def outcome(title):
    try:
        return vorla.tests.glfw_basic_triangle(WIDTH, HEIGHT, title)
    except (Exception, KeyboardInterrupt) as error:
        return type(error).__name__


def write(path, result):
    with open(path + ".new", "w") as out:
        json.dump(result, out)
    os.replace(path + ".new", path)


def two_threads(first, second, path):
    results = {}
    threads = [threading.Thread(target=lambda t=title: results.__setitem__(t, outcome(t))) for title in (first, second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    write(path, [results[first], results[second]])


def collect_during_run(title, seen, path):
    timing = {}

    def collect():
        wait_for_file(seen)
        started = time.monotonic()
        gc.collect()
        timing["gc_seconds"] = time.monotonic() - started
        write(path, timing)

    thread = threading.Thread(target=collect)
    thread.start()
    result = outcome(title)
    thread.join()
    write(path, {**timing, "result": result})


def interrupted(title, path):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    write(path, {"result": outcome(title)})


def wait_for_file(path):
    deadline = time.monotonic() + SEEN_TIMEOUT
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)


def interrupted_wait(title, seen, waiting, path):
    # Ctrl+C is let pass but for the main thread's call: on busy cores the watcher's first
    # SIGINT may come before that call has begun to wait, so it sends one until the call ends.
    signal.signal(signal.SIGINT, lambda *_: None)
    results = {}
    thread = threading.Thread(target=lambda: results.__setitem__("thread", outcome(title)))
    thread.start()
    wait_for_file(seen)
    with open(waiting, "w"):
        pass
    signal.signal(signal.SIGINT, signal.default_int_handler)
    results["main"] = outcome(f"{title}-main")
    signal.signal(signal.SIGINT, lambda *_: None)
    write(path, results)
    thread.join()
    write(path, results)


def main(mode, *args):
    if mode == "threads":
        two_threads(*args)
    elif mode == "gc":
        collect_during_run(*args)
    elif mode == "sigint":
        interrupted(*args)
    elif mode == "sigint-wait":
        interrupted_wait(*args)
    elif mode == "gil":
        write(args[0], {"gil_enabled": sys._is_gil_enabled()})
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(*sys.argv[1:])
