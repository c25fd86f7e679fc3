"""What many calls in one process may leave behind: the figure the long-run test decides by, and
the resident memory the benchmarks report."""

import itertools
import statistics

# The first calls warm Mesa's and glibc's caches, so growth is measured from
# call WARM_UP_CALLS + 1 on.
WARM_UP_CALLS = 19
# After each run the close_after_frames shim hands freed memory back (malloc_trim) and, with
# HEAP_REPORT set, appends the bytes of malloc's heap still in use to that file.
TRIMMED = {"MALLOC_TRIM_AFTER_RUN": "1"}

# The long-run test holds the module's calls against as many runs of the plain C loop in one
# process, each after its own glfwTerminate, and fails when the module's heap grows faster. It
# reads the heap in use (mallinfo2), not the resident size: what glibc keeps of freed memory,
# and so the resident size, varies by megabytes from one process to the next with how the
# driver's threads and the main thread happen to interleave (a run on 13 busy cores saw the
# module's grow 1.6 MiB while the C loop's shrank 1.7 MiB), while the bytes in use are what
# the process holds. Both grow call after call, by what the platform keeps of each run (about
# 2 KiB a run with Debian 12's GLFW 3.3 and Mesa 22), and now and then by a cache filled late
# (70 KiB at once); so the figure is the median of what each call after warm-up added, which a
# leak of L bytes a call raises by L and a few late jumps do not move. Over 200 calls the
# module's median was 300 to 400 bytes above the C loop's; a leak of 4 KiB a call is twice
# the limit.
HEAP_GROWTH_LIMIT = 2048


def heap_growth_per_call(in_use):
    """The median of the bytes each call after warm-up added to the heap in use, given the bytes
    in use after each call."""
    after_warm_up = in_use[WARM_UP_CALLS:]
    return statistics.median(later - earlier for earlier, later in itertools.pairwise(after_warm_up))


# Part of what many window runs leave resident is the platform's: over 180
# runs GLFW 3.4 with Mesa 25 keeps about 22 MiB (GLFW 3.3 with Mesa 22: under
# 2 MiB), whoever makes the runs. The benchmarks report the module's growth
# beyond as many runs of the C loop against this bound.
RSS_GROWTH_LIMIT = 2 * 2**20


def growth_after_warm_up(resident):
    """Resident memory added from call WARM_UP_CALLS + 1 to the last, given the
    resident size after each call (with fewer calls, nothing: from the last)."""
    return resident[-1] - resident[min(WARM_UP_CALLS, len(resident) - 1)]


def growth_beyond_c_loop(module_resident, c_loop_resident):
    """What the module's calls added after warm-up beyond what as many runs of
    the C loop added, in the unit of the sizes given."""
    return growth_after_warm_up(module_resident) - growth_after_warm_up(c_loop_resident)
