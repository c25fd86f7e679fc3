"""Argument types a caller may pass that are neither plain ints nor plain strings."""

import signal
import time


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexRaises:
    """An __index__ that raises error."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class IntRaises:
    """An __int__ (and no __index__) that raises error."""

    def __init__(self, error):
        self.error = error

    def __int__(self):
        raise self.error


class InterruptedIndex:
    """An __index__ that Ctrl+C interrupts half-way through."""

    def __index__(self):
        signal.raise_signal(signal.SIGINT)
        time.sleep(5)
        return 800


class IntOnly:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FloatOnly:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class BytearraySub(bytearray):
    pass
