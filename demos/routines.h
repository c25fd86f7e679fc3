// The routines, one a line: VORLA_ROUTINE(NAME, CENTRE, MODE).
// NAME is what Python calls it by, and its part after "glfw_" names its source
// file in this folder. CENTRE is the colour, 0xRRGGBB, the wheel checks expect
// at its window's centre. MODE is the frame loop of support/reference.c and
// bench/peer.py ("black", "immediate" or "buffer") the benchmarks hold it
// against. The module binds, the build compiles and the tests, checks and
// benchmarks run every routine listed here, so a new one is its source file,
// a line here, its stub and its picture.
// Included with VORLA_ROUTINE defined to what the includer makes of a line.
VORLA_ROUTINE(glfw_black_window, 0x000000, black)
VORLA_ROUTINE(glfw_basic_triangle, 0xffffff, immediate)
VORLA_ROUTINE(glfw_shader, 0xffffff, buffer)
