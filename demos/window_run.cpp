#include "window_run.h"

#include <GLFW/glfw3.h>

#include <climits>
#include <iostream>

int run_window(std::uint32_t width, std::uint32_t height, const std::string& title,
               bool (*set_up)(), void (*draw_frame)())
{
    if (!glfwInit())
        return -1;

    // GLFW takes signed sizes and asserts on negative ones, so a size it would
    // see as negative counts as a window that could not be created.
    if (width > INT_MAX || height > INT_MAX) {
        glfwTerminate();
        return -1;
    }

    GLFWwindow* window = glfwCreateWindow(static_cast<int>(width), static_cast<int>(height),
                                          title.c_str(), nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        return -1;
    }

    glfwMakeContextCurrent(window);

    // Streaming a null pointer would leave std::cout failed for the whole
    // process, so a driver without a version string gets an empty one.
    const GLubyte* version = glGetString(GL_VERSION);
    std::cout << "-- OPEN_GL_VERSION: " << (version ? reinterpret_cast<const char*>(version) : "")
              << std::endl;

    if (set_up && !set_up()) {
        glfwTerminate();
        return -1;
    }

    while (!glfwWindowShouldClose(window)) {
        if (draw_frame)
            draw_frame();
        glfwSwapBuffers(window);
        glfwPollEvents();
    }

    glfwTerminate();
    return 0;
}
