"""The same three window runs written in Python with the glfw and PyOpenGL packages.

    python bench/peer.py black|immediate|buffer WIDTH HEIGHT TITLE

This is what a Python user would write instead of calling the module. It
makes the same GLFW and GL calls in the same order and exits with the
status the routine would return.
"""

import ctypes
import sys

import glfw
from OpenGL import GL

TRIANGLE = (-0.5, -0.5, 0.0, 0.5, 0.5, -0.5)


def upload_triangle():
    buffer = GL.glGenBuffers(1)
    GL.glBindBuffer(GL.GL_ARRAY_BUFFER, buffer)
    data = (ctypes.c_float * len(TRIANGLE))(*TRIANGLE)
    GL.glBufferData(GL.GL_ARRAY_BUFFER, ctypes.sizeof(data), data, GL.GL_STATIC_DRAW)
    GL.glEnableVertexAttribArray(0)
    GL.glVertexAttribPointer(0, 2, GL.GL_FLOAT, GL.GL_FALSE, 8, None)
    GL.glBindBuffer(GL.GL_ARRAY_BUFFER, 0)
    return True


def draw_immediate():
    GL.glClear(GL.GL_COLOR_BUFFER_BIT)
    GL.glBegin(GL.GL_TRIANGLES)
    for i in range(0, 6, 2):
        GL.glVertex2f(TRIANGLE[i], TRIANGLE[i + 1])
    GL.glEnd()


def draw_buffer():
    GL.glClear(GL.GL_COLOR_BUFFER_BIT)
    GL.glDrawArrays(GL.GL_TRIANGLES, 0, 3)


def run_window(width, height, title, set_up, draw_frame):
    if not glfw.init():
        return -1
    window = glfw.create_window(width, height, title, None, None)
    if not window:
        glfw.terminate()
        return -1
    glfw.make_context_current(window)
    version = GL.glGetString(GL.GL_VERSION) or b""
    print(f"-- OPEN_GL_VERSION: {version.decode()}", flush=True)
    if set_up and not set_up():
        glfw.terminate()
        return -1
    while not glfw.window_should_close(window):
        if draw_frame:
            draw_frame()
        glfw.swap_buffers(window)
        glfw.poll_events()
    glfw.terminate()
    return 0


MODES = {"black": (None, None), "immediate": (None, draw_immediate), "buffer": (upload_triangle, draw_buffer)}

if __name__ == "__main__":
    mode, width, height, title = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    sys.exit(run_window(width, height, title, *MODES[mode]))
