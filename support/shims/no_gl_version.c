/* Preloaded: a GL driver that has no version string to give. */
#include "loaded.h"

#include <GL/gl.h>

const GLubyte *glGetString(GLenum name)
{
    static void *gl;
    if (name == GL_VERSION)
        return NULL;
    if (!gl)
        gl = loaded_library("libGL");
    const GLubyte *(*real)(GLenum) = (const GLubyte *(*)(GLenum))dlsym(gl, "glGetString");
    return real(name);
}
