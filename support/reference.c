/* The window run in plain C: the limit the module is measured against.
 *
 *   reference black|immediate|buffer WIDTH HEIGHT TITLE [RUNS PAUSE_US]
 *
 * Makes the same GLFW and GL calls in the same order as the module's
 * routines, RUNS times in one process (default 1), waiting PAUSE_US
 * microseconds between runs. After each run it writes
 * "<resident pages> <open descriptors>" to stderr.
 */
#include "../demos/triangle.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int upload_triangle(void)
{
    /* The result is ignored: the entry points tested below decide whether buffers can be used. */
    glewInit();
    if (!glGenBuffers || !glBindBuffer || !glBufferData || !glEnableVertexAttribArray
        || !glVertexAttribPointer)
        return 0;
    GLuint buffer;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof triangle_vertices, triangle_vertices, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    /* The null pointer means offset 0 in the buffer bound at this moment. The attribute keeps that
       buffer, so unbinding it afterwards does not affect the draw. */
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), NULL);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return 1;
}

static void draw_immediate(void)
{
    glClear(GL_COLOR_BUFFER_BIT);
    glBegin(GL_TRIANGLES);
    for (int i = 0; i < 6; i += 2)
        glVertex2f(triangle_vertices[i], triangle_vertices[i + 1]);
    glEnd();
}

/* Needs upload_triangle to have run in the current context, since the vertices come from attribute
   0. */
static void draw_buffer(void)
{
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

/* Once glfwInit succeeds, each way out calls glfwTerminate, which destroys the window and its
   context. The next run therefore starts afresh and must call set_up again. */
static int run_window(int width, int height, const char *title, int (*set_up)(void),
                      void (*draw_frame)(void))
{
    if (!glfwInit())
        return -1;
    GLFWwindow *window = glfwCreateWindow(width, height, title, NULL, NULL);
    if (!window) {
        glfwTerminate();
        return -1;
    }
    glfwMakeContextCurrent(window);
    const GLubyte *version = glGetString(GL_VERSION);
    printf("-- OPEN_GL_VERSION: %s\n", version ? (const char *)version : "");
    /* Sends the line out before the loop starts, even when stdout is a pipe and would hold it
       back. */
    fflush(stdout);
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

static void report_resources(void)
{
    long size = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm) {
        /* The total size is read only to reach the second field, the resident pages. An incomplete
           read reports 0. */
        if (fscanf(statm, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        fclose(statm);
    }
    int descriptors = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (fds) {
        while (readdir(fds))
            descriptors++;
        closedir(fds);
        /* With only descriptors 0, 1 and 2 open, readdir yields six entries, giving 3. */
        descriptors -= 3; /* ".", ".." and the one opendir holds */
    }
    fprintf(stderr, "%ld %d\n", resident, descriptors);
}

int main(int argc, char **argv)
{
    /* RUNS and PAUSE_US come together or not at all, so argc > 5 below also guarantees argv[6]. */
    if (argc != 5 && argc != 7) {
        fprintf(stderr, "usage: %s black|immediate|buffer WIDTH HEIGHT TITLE [RUNS PAUSE_US]\n",
                argv[0]);
        return 2;
    }
    int (*set_up)(void) = NULL;
    void (*draw_frame)(void) = NULL;
    if (strcmp(argv[1], "immediate") == 0) {
        draw_frame = draw_immediate;
    } else if (strcmp(argv[1], "buffer") == 0) {
        set_up = upload_triangle;
        draw_frame = draw_buffer;
    } else if (strcmp(argv[1], "black") != 0) {
        fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    int runs = argc > 5 ? atoi(argv[5]) : 1;
    useconds_t pause = argc > 5 ? (useconds_t)atol(argv[6]) : 0;
    for (int run = 0; run < runs; run++) {
        /* The pause falls only between runs: three runs wait twice. A failed run ends the series
           with status 1 and no resource line of its own. */
        if (run > 0)
            usleep(pause);
        if (run_window(atoi(argv[2]), atoi(argv[3]), argv[4], set_up, draw_frame) != 0)
            return 1;
        report_resources();
    }
    return 0;
}
