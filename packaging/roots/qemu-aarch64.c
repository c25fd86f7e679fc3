/* Registered in binfmt_misc (see emulate) as the interpreter of arm64 ELF
 * files: runs them with qemu-aarch64-static from the root they run in, with
 * pointer authentication off. trixie's and sid's binaries use it, and qemu's
 * default CPU emulates it about 15 times slower. Static, since the kernel
 * starts it in whichever root the arm64 program was started. */
#include <stdio.h>
#include <unistd.h>

#define QEMU "/usr/bin/qemu-aarch64-static"

int main(int argc, char** argv)
{
    /* With binfmt_misc's P flag: argv[1] is the file, argv[2] the argv[0]
     * it was started with, then its arguments. */
    char* args[argc + 5];
    int count = 0;

    if (argc < 3) {
        fprintf(stderr, "qemu-aarch64: run by binfmt_misc with flags PF only\n");
        return 127;
    }

    args[count++] = QEMU;
    args[count++] = "-cpu";
    args[count++] = "max,pauth=off";
    args[count++] = "-0";
    args[count++] = argv[2];
    args[count++] = argv[1];
    for (int i = 3; i < argc; i++)
        args[count++] = argv[i];
    args[count] = NULL;

    execv(QEMU, args);
    perror("qemu-aarch64: " QEMU);
    return 127;
}
