/*
 * Runs the shared frame loop with neither set-up nor drawing.
 */
#include "demos.h"
#include "window_run.h"

int glfw_black_window(std::uint32_t width, std::uint32_t height, std::string title, bool (*stop)())
{
    return run_window(width, height, title, nullptr, nullptr, stop);
}
