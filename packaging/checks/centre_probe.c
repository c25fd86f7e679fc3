/* Preloaded into a routine's interpreter where no screen can be read from
 * outside (Wayland): wraps glfwSwapBuffers, reads the centre pixel of each
 * frame just before it is shown, and after VORLA_PROBE_FRAMES frames writes
 *   platform=<wayland|x11|other|unknown> frames=<n> size=<w>x<h> centre=<r>,<g>,<b>
 * to the file VORLA_PROBE_REPORT and asks the window to close, as a user
 * closing it would.
 *
 * The wheel's GLFW sits in vorla.libs under a hashed name and is loaded
 * locally with the extension, so neither RTLD_NEXT nor a soname finds it:
 * loaded.h looks for it among the loaded objects instead.
 */
#include "../../support/shims/loaded.h"

#define GL_RGBA 0x1908
#define GL_UNSIGNED_BYTE 0x1401
#define GLFW_PLATFORM_WAYLAND 0x00060003
#define GLFW_PLATFORM_X11 0x00060004

typedef struct GLFWwindow GLFWwindow;

static long frames;
static int reported;

static const char *platform(void)
{
    int (*get_platform)(void) = (int (*)(void))glfw("glfwGetPlatform");
    if (!get_platform)
        return "unknown";
    switch (get_platform()) {
    case GLFW_PLATFORM_WAYLAND:
        return "wayland";
    case GLFW_PLATFORM_X11:
        return "x11";
    default:
        return "other";
    }
}

typedef void (*proc)(void);

static proc gl(const char *name)
{
    proc (*proc_address)(const char *) = (proc (*)(const char *))glfw("glfwGetProcAddress");
    return proc_address ? proc_address(name) : NULL;
}

static void report(int width, int height, const unsigned char *centre)
{
    const char *path = getenv("VORLA_PROBE_REPORT");
    FILE *out = path ? fopen(path, "w") : NULL;
    if (!out)
        return;
    fprintf(out, "platform=%s frames=%ld size=%dx%d centre=%u,%u,%u\n", platform(), frames, width,
            height, centre[0], centre[1], centre[2]);
    fclose(out);
}

void glfwSwapBuffers(GLFWwindow *window)
{
    void (*swap)(GLFWwindow *) = (void (*)(GLFWwindow *))glfw("glfwSwapBuffers");
    void (*framebuffer_size)(GLFWwindow *, int *, int *) =
        (void (*)(GLFWwindow *, int *, int *))glfw("glfwGetFramebufferSize");
    void (*read_pixels)(int, int, int, int, unsigned, unsigned, void *) =
        (void (*)(int, int, int, int, unsigned, unsigned, void *))gl("glReadPixels");
    const char *limit = getenv("VORLA_PROBE_FRAMES");
    unsigned char centre[4] = {0, 0, 0, 0};
    int width = 0, height = 0;

    if (!swap || !framebuffer_size || !read_pixels) {
        fputs("centre_probe: the loaded GLFW lacks a swap, size or glReadPixels entry point\n",
              stderr);
        abort();
    }
    framebuffer_size(window, &width, &height);
    if (width > 0 && height > 0)
        read_pixels(width / 2, height / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, centre);
    swap(window);
    if (++frames >= (limit ? atol(limit) : 5) && !reported) {
        reported = 1;
        report(width, height, centre);
        ((void (*)(GLFWwindow *, int))glfw("glfwSetWindowShouldClose"))(window, 1);
    }
}
