/* Preloaded: every vertex buffer the program uploads with data gets a guard
 * past its end, so that a draw reading past the data it uploaded shows in the
 * picture instead of reading what the driver happens to keep there (Mesa's
 * software driver: zeros, which draw nothing). The guard repeats, for 2-float
 * vertices, a triangle larger than the viewport: three vertices read from it
 * paint the whole window white. The buffer's own data is uploaded as it is,
 * and the buffer is GUARD_BYTES larger. With GUARD_REPORT set, each guarded
 * upload appends "<bytes of the program's data>" to that file.
 *
 * GLEW, as the routines load GL, takes glBufferData from glXGetProcAddressARB
 * (or glXGetProcAddress); those are wrapped to hand out the guarded one.
 */
#include "loaded.h"

#include <GL/gl.h>
#include <stddef.h>

typedef void (*proc)(void);
typedef void (*buffer_data_fn)(GLenum, ptrdiff_t, const void *, GLenum);

#define GUARD_VERTICES 96
static const float cover[] = {-1.0f, -1.0f, 3.0f, -1.0f, -1.0f, 3.0f};
static buffer_data_fn real_buffer_data;

static void guarded_buffer_data(GLenum target, ptrdiff_t size, const void *data, GLenum usage)
{
    const size_t guard = GUARD_VERTICES * 2 * sizeof(float);
    unsigned char *copy = data && size > 0 ? malloc((size_t)size + guard) : NULL;
    if (!copy || target != GL_ARRAY_BUFFER) {
        free(copy);
        real_buffer_data(target, size, data, usage);
        return;
    }
    memcpy(copy, data, (size_t)size);
    float *after = (float *)(copy + size);
    for (size_t i = 0; i < GUARD_VERTICES * 2; i++)
        after[i] = cover[i % 6];
    real_buffer_data(target, size + (ptrdiff_t)guard, copy, usage);
    free(copy);
    const char *path = getenv("GUARD_REPORT");
    FILE *report = path ? fopen(path, "a") : NULL;
    if (report) {
        fprintf(report, "%td\n", size);
        fclose(report);
    }
}

static proc lookup(const char *real_name, const unsigned char *name)
{
    static void *gl;
    if (!gl)
        gl = loaded_library("libGL");
    proc (*real)(const unsigned char *) = (proc (*)(const unsigned char *))dlsym(gl, real_name);
    proc found = real(name);
    if (!found || strcmp((const char *)name, "glBufferData") != 0)
        return found;
    real_buffer_data = (buffer_data_fn)found;
    return (proc)guarded_buffer_data;
}

proc glXGetProcAddressARB(const unsigned char *name)
{
    return lookup("glXGetProcAddressARB", name);
}

proc glXGetProcAddress(const unsigned char *name)
{
    return lookup("glXGetProcAddress", name);
}
