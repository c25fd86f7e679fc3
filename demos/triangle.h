#pragma once

// x, y of each vertex in normalised device coordinates.
// clang-format off: one vertex a line
static const float triangle_vertices[] = {
    -0.5f, -0.5f,
     0.0f,  0.5f,
     0.5f, -0.5f,
};
// clang-format on
