#include "demos.h"
#include "triangle.h"
#include "window_run.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>

static bool upload_triangle()
{
    // glewInit's result is not a reliable guide (GLEW 2.2 reports an error
    // under EGL while the entry points work), so judge by the pointers.
    glewInit();
    if (!glGenBuffers || !glBindBuffer || !glBufferData || !glEnableVertexAttribArray
        || !glVertexAttribPointer)
        return false;

    GLuint buffer;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof triangle_vertices, triangle_vertices, GL_STATIC_DRAW);
    // Without a program bound, generic attribute 0 is the fixed-function vertex position.
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return true;
}

static void draw_triangle()
{
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

int glfw_shader(std::uint32_t width, std::uint32_t height, std::string title, bool (*stop)())
{
    return run_window(width, height, title, upload_triangle, draw_triangle, stop);
}
