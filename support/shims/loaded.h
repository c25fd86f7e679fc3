/* Symbols of a library the process has loaded already, whatever its file is
 * called. The module's libraries are loaded locally, out of RTLD_NEXT's reach,
 * and a repaired wheel brings its own copies under hashed names
 * (vorla.libs/libglfw-1a2b3c4d.so.3.3), so the shims look for the one copy
 * loaded instead of opening the system's by its soname.
 */
#pragma once

#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct library_search {
    const char *stem; /* "libglfw" finds libglfw.so.3 and libglfw-1a2b3c4d.so.3.3 */
    const char *path;
};

static int library_match(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    struct library_search *search = data;
    const char *slash = strrchr(info->dlpi_name, '/');
    const char *file = slash ? slash + 1 : info->dlpi_name;
    size_t length = strlen(search->stem);
    if (strncmp(file, search->stem, length) != 0 || (file[length] != '.' && file[length] != '-'))
        return 0;
    if (search->path && strcmp(search->path, info->dlpi_name) != 0) {
        /* Passing calls to the wrong copy would fail in ways far from here. */
        fprintf(stderr, "two %s loaded: %s and %s\n", search->stem, search->path, info->dlpi_name);
        abort();
    }
    search->path = info->dlpi_name;
    return 0;
}

/* The handle of the one loaded library whose file name is stem followed by
 * '.' or '-'. Aborts when there is none, or more than one. */
static void *loaded_library(const char *stem)
{
    struct library_search search = {stem, NULL};
    dl_iterate_phdr(library_match, &search);
    void *library = search.path ? dlopen(search.path, RTLD_NOLOAD | RTLD_LAZY) : NULL;
    if (!library) {
        fprintf(stderr, "no %s loaded\n", stem);
        abort();
    }
    return library;
}

/* The address of name in the one GLFW the process has loaded. Inline, so the
 * shims that wrap only libGL get no unused copy. */
static inline void *glfw(const char *name)
{
    static void *library;
    if (!library)
        library = loaded_library("libglfw");
    return dlsym(library, name);
}
