"""How much resident memory many calls in one process may add."""

# Part of what many window runs leave resident is the platform's: over 180
# runs GLFW 3.4 with Mesa 25 keeps about 22 MiB (GLFW 3.3 with Mesa 22: under
# 2 MiB), whoever makes the runs. So the module's calls are held against as
# many runs of the plain C loop in one process, and only what they add beyond
# it counts. The first calls warm Mesa's and glibc's caches, so growth is
# measured from call WARM_UP_CALLS + 1 on.
#
# What glibc keeps of freed memory can vary with how the driver's threads and
# the main thread happen to interleave; once in nine runs under load the
# untrimmed figures differed by 2.2 MiB. So both processes hand freed memory back after
# each run (malloc_trim, by the close_after_frames shim when TRIMMED is in
# their environment), and what stays resident is what they hold. Trimmed, the
# module's growth and the C loop's, over 200 calls on 15 idle and on 2 busy
# cores, with Debian 12's GLFW 3.3 and with the wheel's 3.4, differed by under
# 300 KiB either way; in Debian sid (Mesa 25) by up to 1.2 MiB, as the C
# loop's own growth after warm-up ranged from 0.4 to 1.7 MiB on a busy
# machine. 2 MiB sits above that: a leak of 16 KiB a call (2.8 MiB over the
# 180 calls) goes over it.
RSS_GROWTH_LIMIT = 2 * 2**20
TRIMMED = {"MALLOC_TRIM_AFTER_RUN": "1"}
WARM_UP_CALLS = 19


def growth_after_warm_up(resident):
    """Resident memory added from call WARM_UP_CALLS + 1 to the last, given the
    resident size after each call (with fewer calls, nothing: from the last)."""
    return resident[-1] - resident[min(WARM_UP_CALLS, len(resident) - 1)]


def growth_beyond_c_loop(module_resident, c_loop_resident):
    """What the module's calls added after warm-up beyond what as many runs of
    the C loop added, in the unit of the sizes given: the figure that must stay
    below RSS_GROWTH_LIMIT."""
    return growth_after_warm_up(module_resident) - growth_after_warm_up(c_loop_resident)
