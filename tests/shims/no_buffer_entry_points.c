/* Preloaded: a GL loader that withholds the buffer-object entry points. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

typedef void (*proc)(void);

static const char *const withheld[] = {"glGenBuffers", "glBindBuffer", "glBufferData",
                                       "glEnableVertexAttribArray", "glVertexAttribPointer"};

static proc lookup(const char *real_name, const unsigned char *name)
{
    for (size_t i = 0; i < sizeof withheld / sizeof *withheld; i++)
        if (strncmp((const char *)name, withheld[i], strlen(withheld[i])) == 0)
            return NULL;
    /* The module's libraries are loaded locally, out of RTLD_NEXT's reach. */
    proc (*real)(const unsigned char *) =
        (proc (*)(const unsigned char *))dlsym(dlopen("libGL.so.1", RTLD_LAZY), real_name);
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
