#pragma once

#include <cstdint>
#include <string>

// Opens one window, reports its GL version on fd 1 (when fd 1 was open as the
// call began) and runs the frame loop until the user closes it. `set_up` runs
// once with the context current and may refuse the run by returning false;
// `draw_frame` runs before every swap. Either may be null when the routine has
// nothing to do there.
// Returns 0 after the window was closed, -1 when no window could be had,
// including a size or a title the window system cannot take.
int run_window(std::uint32_t width, std::uint32_t height, const std::string& title,
               bool (*set_up)(), void (*draw_frame)());
