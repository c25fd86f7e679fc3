#pragma once

#include <cstdint>
#include <string>

// `stop` is asked once a frame and ends the run when it says true (see
// run_window); it may be null.
int glfw_black_window(std::uint32_t width, std::uint32_t height, std::string title, bool (*stop)());
int glfw_basic_triangle(std::uint32_t width, std::uint32_t height, std::string title,
                        bool (*stop)());
int glfw_shader(std::uint32_t width, std::uint32_t height, std::string title, bool (*stop)());
