"""How much resident memory many calls in one process may add."""

# The first calls warm Mesa's and glibc's caches: over 200 runs in one process
# the plain C loop grows about 3.3 MiB from run 1 too, so growth is measured
# from call WARM_UP_CALLS + 1 on. From there the C loop still grows about
# 1.5 MiB, freed memory that glibc keeps; 2 MiB sits above that and still shows
# a leak of a few KiB a call over the 180 calls after warm-up.
RSS_GROWTH_LIMIT = 2 * 2**20
WARM_UP_CALLS = 19
