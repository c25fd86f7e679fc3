#include "window_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GL/glx.h>
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

// A GLFW built for Wayland alone has no X11 access; the weak reference lets
// the module load against it all the same.
#pragma weak glfwGetX11Display

// X keeps window geometry in signed 16-bit coordinates. Larger sizes wrap
// (100000 becomes 34464) or break requests and end the process, and above
// INT_MAX GLFW would see them as negative and assert.
static bool size_fits_x11(std::uint32_t width, std::uint32_t height)
{
    return width <= 32767 && height <= 32767;
}

// Mesa's software driver pads the window's pixels to 64x64 tiles of 4-byte
// pixels and hands them to X with 32-bit byte counts: a shared-memory image
// of 4 GiB wraps to an empty one, and XPutImage (used where the server offers
// no MIT-SHM, such as a remote display) computes row offsets in an int. Both
// end the process; at most 2 GiB both work.
static bool framebuffer_fits_software_driver(std::uint32_t width, std::uint32_t height)
{
    auto padded = [](std::uint64_t side) { return (side + 63) / 64 * 64; };
    return padded(width) * padded(height) * 4 <= (std::uint64_t{1} << 31);
}

// Mesa's software driver before 22.2 keeps a frame's 64x64 tiles in a fixed
// array of bins, 128 by 128 before 20.2 and 256 by 256 from then on, indexed
// by column and never checked: a window of more tiles writes past it as GLFW
// clears the new window, and ends the process (Debian 11's 20.3.5 from 17153
// pixels wide; wider than 16384 it writes out of bounds already). Mesa names
// its renderer and version without a context, through GLX_MESA_query_renderer,
// so such a size is refused before the window is made.
static bool size_fits_old_llvmpipe(Display* display, std::uint32_t width, std::uint32_t height)
{
    const int screen = DefaultScreen(display);
    const char* extensions = glXQueryExtensionsString(display, screen);
    if (!extensions || !std::strstr(extensions, "GLX_MESA_query_renderer"))
        return true;
    auto query_integer = reinterpret_cast<PFNGLXQUERYRENDERERINTEGERMESAPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXQueryRendererIntegerMESA")));
    auto query_string = reinterpret_cast<PFNGLXQUERYRENDERERSTRINGMESAPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXQueryRendererStringMESA")));
    unsigned version[3];
    if (!query_integer || !query_string
        || !query_integer(display, screen, 0, GLX_RENDERER_VERSION_MESA, version))
        return true;
    const char* device = query_string(display, screen, 0, GLX_RENDERER_DEVICE_ID_MESA);
    const bool dynamic_bins = version[0] > 22 || (version[0] == 22 && version[1] >= 2);
    if (!device || std::strncmp(device, "llvmpipe", 8) != 0 || dynamic_bins)
        return true;
    const std::uint64_t side = version[0] > 20 || (version[0] == 20 && version[1] >= 2) ? 256 : 128;
    const std::uint64_t columns = (std::uint64_t{width} + 63) / 64;
    const std::uint64_t rows = (std::uint64_t{height} + 63) / 64;
    return (columns - 1) * side + rows <= side * side;
}

// The X connection GLFW opened, or null when it runs on another window system.
static Display* x11_display()
{
#if GLFW_VERSION_MAJOR > 3 || GLFW_VERSION_MINOR >= 4
    if (glfwGetPlatform() != GLFW_PLATFORM_X11)
        return nullptr;
#endif
    return glfwGetX11Display ? glfwGetX11Display() : nullptr;
}

static bool size_fits_driver_on_x11(std::uint32_t width, std::uint32_t height)
{
    Display* display = x11_display();
    return !display || size_fits_old_llvmpipe(display, width, height);
}

// Window creation stores the title in properties: _NET_WM_NAME and
// _NET_WM_ICON_NAME as UTF-8, WM_NAME and WM_ICON_NAME as Xlib converts it
// (Latin-1, or compound text that can be over twice the UTF-8 size). A
// property request the server cannot take ends the process with BadLength,
// so a title that does not fit in the largest of them is refused here.
// WM_CLASS, the title twice, is dropped by Xlib from 64 KiB on, below the
// 256 KiB that servers take even without BIG-REQUESTS.
static bool title_fits_x11(const std::string& title)
{
    Display* display = x11_display();
    if (!display)
        return true;

    const char* text = title.c_str();
    unsigned long bytes = std::strlen(text);
    char* list[] = {const_cast<char*>(text)};
    XTextProperty converted;
    if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &converted) >= Success) {
        bytes = std::max(bytes, converted.nitems * converted.format / 8);
        XFree(converted.value);
    }

    // A ChangeProperty request is 6 four-byte units of header and the data
    // padded to whole units; past 65535 units BIG-REQUESTS adds a length unit.
    unsigned long units = 6 + (bytes + 3) / 4;
    if (units > 65535)
        units += 1;
    long largest = XExtendedMaxRequestSize(display);
    if (largest == 0)
        largest = XMaxRequestSize(display);
    return units <= static_cast<unsigned long>(largest);
}

// A Wayland message is at most 4096 bytes: the title request's 8-byte header
// and 4-byte length leave 4084 for the title, its NUL and padding. A longer
// title breaks the compositor connection, and the window closes at once.
static bool title_fits_wayland(const std::string& title)
{
    bool on_wayland = false;
#if GLFW_VERSION_MAJOR > 3 || GLFW_VERSION_MINOR >= 4
    on_wayland = glfwGetPlatform() == GLFW_PLATFORM_WAYLAND;
#endif
    return !on_wayland || std::strlen(title.c_str()) <= 4083;
}

static void print_version_line()
{
    // Streaming a null pointer would leave std::cout failed for the whole
    // process, so a driver without a version string gets an empty one.
    const GLubyte* version = glGetString(GL_VERSION);
    std::cout << "-- OPEN_GL_VERSION: " << (version ? reinterpret_cast<const char*>(version) : "")
              << std::endl;
    // A write that failed (a full disk, a closed pipe) must not silence the
    // lines of later calls.
    std::cout.clear();
}

// The drawing keeps the window's first size in the window's own screen units.
// Where the window system scales the framebuffer (Wayland at an output scale
// of 2 gives a 400x300 window 800x600 pixels, and may change the scale when
// the window moves to another output), the viewport follows that scale; a
// resize by the user or a tiling window manager leaves it as it was.
struct FirstSize {
    int width, height;
};

static void fit_viewport(GLFWwindow* window, int framebuffer_width, int framebuffer_height)
{
    const FirstSize* first = static_cast<const FirstSize*>(glfwGetWindowUserPointer(window));
    int width, height;
    glfwGetWindowSize(window, &width, &height);
    // A window that is not shown may have no size at all.
    if (width <= 0 || height <= 0)
        return;
    const double x_scale = static_cast<double>(framebuffer_width) / width;
    const double y_scale = static_cast<double>(framebuffer_height) / height;
    glViewport(0, 0, static_cast<GLsizei>(std::lround(first->width * x_scale)),
               static_cast<GLsizei>(std::lround(first->height * y_scale)));
}

// The routines draw with the fixed-function pipeline, which core-profile and
// forward-compatible contexts lack (MESA_GL_VERSION_OVERRIDE=3.2FC gives
// one): there they would draw nothing and report success.
static bool has_fixed_function(GLFWwindow* window)
{
    return glfwGetWindowAttrib(window, GLFW_OPENGL_PROFILE) != GLFW_OPENGL_CORE_PROFILE
           && !glfwGetWindowAttrib(window, GLFW_OPENGL_FORWARD_COMPAT);
}

// Whether GLFW is up, from glfwInit to glfwTerminate; and, in a child of fork
// made meanwhile (from a signal handler that `stop` ran), that the run went on
// there: its window, context and display connection are the parent's, and a
// GL call or glfwTerminate there would break the parent's window, or wait for
// the driver's threads that only the parent has. The frame loop reads the flag
// once a frame, so it costs no system call.
static std::atomic<bool> glfw_is_up;
static std::atomic<bool> run_went_on_in_a_fork;

static void note_a_fork_during_a_run()
{
    run_went_on_in_a_fork = glfw_is_up.load();
}

[[maybe_unused]] static const int fork_noted =
    pthread_atfork(nullptr, nullptr, note_a_fork_during_a_run);

bool window_run_has_glfw_up()
{
    return glfw_is_up.load();
}

// Everything from glfwInit to glfwTerminate.
static int open_and_run(std::uint32_t width, std::uint32_t height, const std::string& title,
                        bool (*set_up)(), void (*draw_frame)(), bool (*stop)())
{
    if (!glfwInit())
        return -1;
    glfw_is_up = true;

    if (!size_fits_x11(width, height) || !framebuffer_fits_software_driver(width, height)
        || !size_fits_driver_on_x11(width, height) || !title_fits_x11(title)
        || !title_fits_wayland(title)) {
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

    if (!has_fixed_function(window)) {
        glfwTerminate();
        return -1;
    }

    FirstSize first{static_cast<int>(width), static_cast<int>(height)};
    glfwSetWindowUserPointer(window, &first);
    glfwSetFramebufferSizeCallback(window, fit_viewport);
    int framebuffer_width, framebuffer_height;
    glfwGetFramebufferSize(window, &framebuffer_width, &framebuffer_height);
    fit_viewport(window, framebuffer_width, framebuffer_height);

    print_version_line();

    if (set_up && !set_up()) {
        glfwTerminate();
        return -1;
    }

    while (!glfwWindowShouldClose(window) && !(stop && stop()) && !run_went_on_in_a_fork) {
        if (draw_frame)
            draw_frame();
        glfwSwapBuffers(window);
        glfwPollEvents();
    }

    if (run_went_on_in_a_fork)
        return window_run_inherited;
    glfwTerminate();
    return 0;
}

// With fd 0, 1 or 2 closed, the display connection would take its number, and
// whatever a library then wrote there (the version line, Mesa's or libdecor's
// warnings on stderr) would go into the X or Wayland stream and hang the call
// waiting for a reply. Each one closed as the call begins holds /dev/null
// until GLFW is shut down, then is closed again, unless the program has put a
// descriptor of its own there meanwhile (os.dup2 in a signal handler), though
// it be another /dev/null: a duplicate kept of each plug tells, through kcmp,
// whether the descriptor is still the very open file put there. Where kcmp
// cannot tell (a kernel without it, a sandbox that forbids it), the
// descriptor is left open.
using PluggedFds = std::array<int, 3>;

static PluggedFds plug_closed_standard_fds()
{
    PluggedFds kept;
    kept.fill(-1);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        // The lower numbers are open by now, so open takes this one.
        const int null = open("/dev/null", O_RDWR);
        if (null == fd)
            kept[fd] = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        else if (null != -1)
            close(null);
    }
    return kept;
}

static bool same_open_file(int fd, int other)
{
    const pid_t self = getpid();
    return syscall(SYS_kcmp, self, self, KCMP_FILE, fd, other) == 0;
}

static void unplug_standard_fds(const PluggedFds& kept)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (kept[fd] == -1)
            continue;
        if (same_open_file(fd, kept[fd]))
            close(fd);
        close(kept[fd]);
    }
}

int run_window(std::uint32_t width, std::uint32_t height, const std::string& title,
               bool (*set_up)(), void (*draw_frame)(), bool (*stop)())
{
    const PluggedFds plugged = plug_closed_standard_fds();
    const int status = open_and_run(width, height, title, set_up, draw_frame, stop);
    glfw_is_up = false;
    unplug_standard_fds(plugged);
    return status;
}
