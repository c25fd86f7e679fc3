/*
 * Draws the triangle in immediate mode, sending its three vertices again each frame; run_window
 * owns the window and calls draw_triangle before every swap.
 */
#include "demos.h"
#include "triangle.h"
#include "window_run.h"

#include <GLFW/glfw3.h>

static void draw_triangle()
{
    glClear(GL_COLOR_BUFFER_BIT);
    glBegin(GL_TRIANGLES);
    for (int i = 0; i < 6; i += 2)
        glVertex2f(triangle_vertices[i], triangle_vertices[i + 1]);
    glEnd();
}

int glfw_basic_triangle(std::uint32_t width, std::uint32_t height, std::string title,
                        bool (*stop)())
{
    return run_window(width, height, title, nullptr, draw_triangle, stop);
}
