/* Preloaded: a GL driver that has no version string to give. */
#define _GNU_SOURCE
#include <GL/gl.h>
#include <dlfcn.h>
#include <stddef.h>

const GLubyte *glGetString(GLenum name)
{
    if (name == GL_VERSION)
        return NULL;
    /* The module's libraries are loaded locally, out of RTLD_NEXT's reach. */
    const GLubyte *(*real)(GLenum) =
        (const GLubyte *(*)(GLenum))dlsym(dlopen("libGL.so.1", RTLD_LAZY), "glGetString");
    return real(name);
}
