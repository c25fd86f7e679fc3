/* Preloaded: at the FRAME_LIMIT-th buffer swap, before the buffers are
 * swapped, writes the framebuffer's pixels to the file FRAME_PICTURE and asks
 * the window to close, as if the user had. The file holds one line,
 *   <window width> <window height> <framebuffer width> <framebuffer height>
 * then the framebuffer's RGB pixels, bottom row first, as glReadPixels gives
 * them: what the window shows, whatever the window system or its scale.
 */
#include "loaded.h"

#include <GLFW/glfw3.h>

static long frames;

int glfwInit(void)
{
    frames = 0;
    return ((int (*)(void))glfw("glfwInit"))();
}

static void write_picture(GLFWwindow *window, const char *path)
{
    int width, height, fb_width, fb_height;
    ((void (*)(GLFWwindow *, int *, int *))glfw("glfwGetWindowSize"))(window, &width, &height);
    ((void (*)(GLFWwindow *, int *, int *))glfw("glfwGetFramebufferSize"))(window, &fb_width,
                                                                           &fb_height);
    GLFWglproc (*get_proc)(const char *) = (GLFWglproc (*)(const char *))glfw("glfwGetProcAddress");
    void (*pixel_store)(GLenum, GLint) = (void (*)(GLenum, GLint))get_proc("glPixelStorei");
    void (*read_pixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *) =
        (void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *))get_proc("glReadPixels");
    size_t size = (size_t)fb_width * (size_t)fb_height * 3;
    unsigned char *pixels = malloc(size);
    FILE *out = fopen(path, "wb");
    if (!pixels || !out) {
        fprintf(stderr, "frame_picture: cannot write %s\n", path);
        abort();
    }
    pixel_store(GL_PACK_ALIGNMENT, 1);
    read_pixels(0, 0, fb_width, fb_height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    fprintf(out, "%d %d %d %d\n", width, height, fb_width, fb_height);
    fwrite(pixels, 1, size, out);
    fclose(out);
    free(pixels);
}

void glfwSwapBuffers(GLFWwindow *window)
{
    const char *limit = getenv("FRAME_LIMIT");
    const char *path = getenv("FRAME_PICTURE");
    if (limit && path && ++frames == atol(limit)) {
        write_picture(window, path);
        ((void (*)(GLFWwindow *, int))glfw("glfwSetWindowShouldClose"))(window, GLFW_TRUE);
    }
    ((void (*)(GLFWwindow *))glfw("glfwSwapBuffers"))(window);
}
