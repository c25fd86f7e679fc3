"""What the tests, the benchmark and the scripts share: a virtual X server, the
windows on it, one routine run in a process of its own, and the figures they
judge by."""
