#pragma once

#include <cstdint>
#include <string>

// What a run returns in a child of fork made during it (from a signal handler
// that `stop` ran): the window, its context and the display connection are
// the parent's, so the run ends there without another call to GLFW or GL, and
// the window goes on in the parent.
constexpr int window_run_inherited = -2;

// Whether a window run has GLFW up, from its glfwInit to its glfwTerminate: a
// child of fork made during a run asks it to tell whether the window, and
// GLFW's display connection, are the parent's.
bool window_run_has_glfw_up();

// Opens one window, reports its GL version on fd 1 and runs the frame loop
// until the user closes it or `stop`, asked once a frame, says true. `set_up`
// runs once with the context current and may refuse the run by returning
// false; `draw_frame` runs before every swap. Any of the three may be null when
// the routine has nothing to do there.
// Returns 0 after the loop ended, -1 when no window could be had, including a
// size or a title the window system cannot take and a context without the
// fixed-function pipeline, and window_run_inherited in a child of fork that
// the run went on in.
int run_window(std::uint32_t width, std::uint32_t height, const std::string& title,
               bool (*set_up)(), void (*draw_frame)(), bool (*stop)());
