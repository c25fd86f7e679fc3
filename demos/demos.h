#pragma once

#include <cstdint>
#include <string>

int glfw_black_window(std::uint32_t width, std::uint32_t height, std::string title);
int glfw_basic_triangle(std::uint32_t width, std::uint32_t height, std::string title);
int glfw_shader(std::uint32_t width, std::uint32_t height, std::string title);
