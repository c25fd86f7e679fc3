/* Registered in binfmt_misc (see emulate) as the interpreter of another
 * machine's ELF files: runs them with the qemu-user emulator QEMU from the
 * root they run in, on the CPU QEMU_CPU, when packaging/architectures names
 * one (aarch64's turns pointer authentication off: trixie's and sid's
 * binaries use it, and qemu's default CPU emulates it about 15 times slower).
 * emulate defines both. Static, since the kernel starts it in whichever root
 * the program was started. */
#include <stdio.h>
#include <unistd.h>

#ifndef QEMU
/* The syntax check of scripts/lint compiles this without emulate's defines. */
#define QEMU "/usr/bin/qemu-static"
#endif

int main(int argc, char** argv)
{
    /* With binfmt_misc's P flag: argv[1] is the file, argv[2] the argv[0]
     * it was started with, then its arguments. */
    char* args[argc + 5];
    int count = 0;

    if (argc < 3) {
        fprintf(stderr, "%s: run by binfmt_misc with flags PF only\n", QEMU);
        return 127;
    }

    args[count++] = QEMU;
#ifdef QEMU_CPU
    args[count++] = "-cpu";
    args[count++] = QEMU_CPU;
#endif
    args[count++] = "-0";
    args[count++] = argv[2];
    args[count++] = argv[1];
    for (int i = 3; i < argc; i++)
        args[count++] = argv[i];
    args[count] = NULL;

    execv(QEMU, args);
    perror(QEMU);
    return 127;
}
