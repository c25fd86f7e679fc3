"""What a benchmark run measured, as the measurements hand it to the report."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Run:
    """One run of one contestant: time to the end of the first swap, frame rate, peak RSS."""

    first_ms: float
    fps: float
    peak_rss_kib: int


@dataclass(frozen=True)
class ManyCalls:
    """(resident KiB, open descriptors) after each of many calls in one process, for the
    module and the C loop, and the module's resident KiB once malloc_trim has run."""

    vorla: list
    c_loop: list
    vorla_trimmed_kib: int


@dataclass(frozen=True)
class Instructions:
    """Instructions per frame under callgrind, and what they were counted of."""

    counts: dict  # (contestant, routine) to the count of each run, in the order run
    contestants: list  # in row order
    against: dict  # each build of vorla to the C loop it is held against
    date: str


@dataclass(frozen=True)
class Results:
    shorts: dict  # contestant name to its short name in column heads, in column order
    against: dict  # each build of vorla to the C loop it is held against
    sizes: list
    repeats: int  # runs at each size of the sweep
    main_repeats: int  # runs at the size the targets are judged at
    smoke: bool
    runs: dict  # (contestant, routine, size) to its runs, the contestants interleaved run by run
    instructions: Instructions | None  # None when not measured
    import_us: list  # cumulative `import vorla` times
    peak_rss_kib: dict  # of a bare interpreter ("bare") and of one after `import vorla` ("import")
    many: ManyCalls
    about: dict  # the machine, the GL driver and the versions of everything measured

    @property
    def contestants(self):
        return list(self.shorts)
