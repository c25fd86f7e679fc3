/* Preloaded: counts buffer swaps and asks the window to close after
 * FRAME_LIMIT of them (read at each glfwInit), as if the user had.
 * With FRAME_REPORT set, each glfwTerminate appends one line to that file:
 *   <ns from glfwInit to the end of the first swap> <frames>
 *   <ns from the end of the first swap to the end of the last> <peak RSS of the process in KiB>
 * With SIGNAL_AT_FRAME set to "FRAME SIGNAL", the swap of that frame raises
 * that signal, so that its Python handler runs inside the frame loop.
 * With MALLOC_TRIM_AFTER_RUN set, each glfwTerminate ends with malloc_trim(0), so that
 * what the process keeps resident after a run is what it still holds, not freed memory
 * that glibc has kept. With HEAP_REPORT set too, it then appends one line to that file:
 *   <bytes of malloc's heap in use, in every arena and in its own mappings>
 * a figure that, unlike the resident size, does not depend on how the driver's threads
 * happened to leave glibc's arenas.
 * Under callgrind, the counts are dumped at the end of the first swap ("start-up")
 * and at the end of the swap that sets the close flag ("frames"). A dump empties
 * every thread's counts, so "frames" holds those frames alone; zeroing the
 * counts instead would leave what callgrind keeps apart for skipped functions
 * (PLT stubs) since the start, and other threads' starting points, in them.
 */
#include "loaded.h"

#include <GLFW/glfw3.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

static long frame_limit;
static long signal_frame;
static int frame_signal;
static long frames;
static long long init_ns, first_swap_ns, last_swap_ns;

static long peak_rss_kib(void)
{
    long peak = 0;
    char line[256];
    FILE *status = fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmHWM: %ld", &peak) == 1)
            break;
    fclose(status);
    return peak;
}

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int glfwInit(void)
{
    const char *limit = getenv("FRAME_LIMIT");
    frame_limit = limit ? atol(limit) : 0;
    const char *signal_at = getenv("SIGNAL_AT_FRAME");
    if (!signal_at || sscanf(signal_at, "%ld %d", &signal_frame, &frame_signal) != 2)
        signal_frame = 0;
    frames = 0;
    init_ns = now_ns();
    return ((int (*)(void))glfw("glfwInit"))();
}

void glfwSwapBuffers(GLFWwindow *window)
{
    ((void (*)(GLFWwindow *))glfw("glfwSwapBuffers"))(window);
    last_swap_ns = now_ns();
    if (++frames == 1) {
        first_swap_ns = last_swap_ns;
        CALLGRIND_DUMP_STATS_AT("start-up");
    }
    if (signal_frame > 0 && frames == signal_frame)
        raise(frame_signal);
    if (frame_limit > 0 && frames == frame_limit)
        CALLGRIND_DUMP_STATS_AT("frames");
    if (frame_limit > 0 && frames >= frame_limit)
        ((void (*)(GLFWwindow *, int))glfw("glfwSetWindowShouldClose"))(window, GLFW_TRUE);
}

static void report_heap_in_use(const char *path)
{
#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33)
    struct mallinfo2 heap = mallinfo2();
    FILE *report = fopen(path, "a");
    if (report) {
        fprintf(report, "%zu\n", heap.uordblks + heap.hblkhd);
        fclose(report);
    }
#else
    (void)path; /* glibc before 2.33 has no mallinfo2, and mallinfo's int fields wrap */
#endif
}

void glfwTerminate(void)
{
    const char *path = getenv("FRAME_REPORT");
    if (path && frames > 0) {
        FILE *report = fopen(path, "a");
        if (report) {
            fprintf(report, "%lld %ld %lld %ld\n", first_swap_ns - init_ns, frames,
                    last_swap_ns - first_swap_ns, peak_rss_kib());
            fclose(report);
        }
    }
    ((void (*)(void))glfw("glfwTerminate"))();
    if (getenv("MALLOC_TRIM_AFTER_RUN")) {
        malloc_trim(0);
        const char *heap_report = getenv("HEAP_REPORT");
        if (heap_report)
            report_heap_in_use(heap_report);
    }
}
