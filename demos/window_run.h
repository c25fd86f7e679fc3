#pragma once

#include <cstdint>
#include <string>

// Opens one window, reports its GL version on fd 1 and runs the frame loop
// until the user closes it or `stop`, asked once a frame, says true. `set_up`
// runs once with the context current and may refuse the run by returning
// false; `draw_frame` runs before every swap. Any of the three may be null when
// the routine has nothing to do there.
// Returns 0 after the loop ended, -1 when no window could be had, including a
// size or a title the window system cannot take and a context without the
// fixed-function pipeline.
int run_window(std::uint32_t width, std::uint32_t height, const std::string& title,
               bool (*set_up)(), void (*draw_frame)(), bool (*stop)());
