/* Preloaded: a GL loader that withholds the five entry points glfw_shader
 * checks before it uploads its triangle: glGenBuffers, glBindBuffer,
 * glBufferData, glEnableVertexAttribArray and glVertexAttribPointer. Every name
 * they begin is withheld too (glGenBuffersARB, glBindBufferRange,
 * glVertexAttribPointerNV, ...), so no extension's variant stands in for them.
 */
#include "loaded.h"

typedef void (*proc)(void);

static const char *const withheld[] = {"glGenBuffers", "glBindBuffer", "glBufferData",
                                       "glEnableVertexAttribArray", "glVertexAttribPointer"};

static proc lookup(const char *real_name, const unsigned char *name)
{
    static void *gl;
    for (size_t i = 0; i < sizeof withheld / sizeof *withheld; i++)
        if (strncmp((const char *)name, withheld[i], strlen(withheld[i])) == 0)
            return NULL;
    if (!gl)
        gl = loaded_library("libGL");
    proc (*real)(const unsigned char *) = (proc (*)(const unsigned char *))dlsym(gl, real_name);
    return real(name);
}

proc glXGetProcAddressARB(const unsigned char *name)
{
    return lookup("glXGetProcAddressARB", name);
}

proc glXGetProcAddress(const unsigned char *name)
{
    return lookup("glXGetProcAddress", name);
}
