/* A tiny host linked against the installed library: sets PLC_ID, runs the
 * PLC for a moment, reads the cycle counter, the log and the variable list,
 * stops. Prints "tiny host ok" on success. */
#define _POSIX_C_SOURCE 200809L
#include <malvik.h>
#include <stdio.h>
#include <time.h>

int main(void) {
    static char id[] = "C0FFEE";
    FILE *vars = fopen(MALVIK_VARLIST, "r");
    if (!vars) {
        printf("no variable list at %s\n", MALVIK_VARLIST);
        return 1;
    }
    fclose(vars);
    PLC_ID = id;
    if (startPLC(0, NULL) != 0) {
        printf("startPLC failed\n");
        return 1;
    }
    struct timespec pause = {0, 300000000};
    nanosleep(&pause, NULL);
    uint32_t ticks = __atomic_load_n(&__tick, __ATOMIC_ACQUIRE);
    stopPLC();
    /* A fresh directory has no retain file: the level-1 warning is there. */
    if (ticks == 0 || GetLogCount(1) == 0) {
        printf("ticks %u, level-1 log count %u\n", ticks, GetLogCount(1));
        return 1;
    }
    printf("tiny host ok after %u cycles\n", ticks);
    return 0;
}
