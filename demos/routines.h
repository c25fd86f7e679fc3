// The routines, one a line: the name Python calls each by, and whose part
// after "glfw_" names its source file in this folder. The module binds,
// the build compiles and the tests, checks and benchmarks run every routine
// listed here, so a new one is its source file, a line here and its stub.
// Included with VORLA_ROUTINE defined to what the includer makes of a name.
VORLA_ROUTINE(glfw_black_window)
VORLA_ROUTINE(glfw_basic_triangle)
VORLA_ROUTINE(glfw_shader)
