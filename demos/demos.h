#pragma once

#include <cstdint>
#include <string>

#include "window_run.h"

// Every routine of routines.h, returning what run_window does. `stop` is asked once a frame and
// ends the run when it says true (see run_window); it may be null.
#define VORLA_ROUTINE(name, centre, mode)                                                          \
    int name(std::uint32_t width, std::uint32_t height, std::string title, bool (*stop)());
#include "routines.h"
#undef VORLA_ROUTINE
