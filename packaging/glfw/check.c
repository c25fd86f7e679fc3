/* Exercises a freshly built GLFW the way vorla uses it.
 *   check draw      init, open a window, clear it red, read the centre pixel back
 *                   before a swap; prints the platform GLFW chose
 *   check stale-wm  leave _NET_SUPPORTING_WM_CHECK naming a destroyed window, then
 *                   open and close a window; the program's X error handler must survive
 * Exits 0 when all went as expected. */
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

static void report_error(int code, const char* description)
{
    fprintf(stderr, "GLFW error 0x%x: %s\n", code, description);
}

static int draw(void)
{
    if (!glfwInit())
        return 1;
    int platform = glfwGetPlatform();
    printf("platform %s\n", platform == GLFW_PLATFORM_WAYLAND ? "wayland"
                            : platform == GLFW_PLATFORM_X11   ? "x11"
                                                              : "other");
    GLFWwindow* window = glfwCreateWindow(320, 240, "check", NULL, NULL);
    if (!window) {
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    int drawn = 1;
    for (int frame = 0; frame < 3; frame++) {
        int width, height;
        unsigned char pixel[4] = {0};
        glfwGetFramebufferSize(window, &width, &height);
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glReadPixels(width / 2, height / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        drawn = drawn && pixel[0] == 255 && pixel[1] == 0 && pixel[2] == 0;
        glfwSwapBuffers(window);
        glfwPollEvents();
    }
    glfwTerminate();
    printf("drawn %s\n", drawn ? "yes" : "no");
    return !drawn;
}

static int ignore_x_error(Display* display, XErrorEvent* event)
{
    (void)display;
    (void)event;
    return 0;
}

static int stale_wm(void)
{
    /* Kept open to the end: Xvfb clears the root window's properties when its
     * last client leaves. */
    Display* display = XOpenDisplay(NULL);
    if (!display)
        return 1;
    Window root = DefaultRootWindow(display);
    Window gone = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(display, root, check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&gone, 1);
    XDestroyWindow(display, gone);
    XSync(display, False);

    XSetErrorHandler(ignore_x_error);
    if (!glfwInit())
        return 1;
    GLFWwindow* window = glfwCreateWindow(64, 64, "check", NULL, NULL);
    glfwTerminate();
    int kept = XSetErrorHandler(NULL) == ignore_x_error;
    printf("window %s, error handler %s\n", window ? "opened" : "failed", kept ? "kept" : "replaced");
    XCloseDisplay(display);
    return !(window && kept);
}

int main(int argc, char** argv)
{
    glfwSetErrorCallback(report_error);
    if (argc == 2 && strcmp(argv[1], "draw") == 0)
        return draw();
    if (argc == 2 && strcmp(argv[1], "stale-wm") == 0)
        return stale_wm();
    fprintf(stderr, "usage: %s draw|stale-wm\n", argv[0]);
    return 2;
}
