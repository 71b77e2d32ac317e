// The Windows test programs' main. After the last case it leaves without the
// program's exit handlers: under Wine, after a teardown suite had started and
// ended threads by the thousand, the exit now and then hung in the MinGW
// thread library's deletion of its thread-local keys (about one run in
// twenty on a loaded machine), long after every case had passed. The DLL's
// own detach still runs, as at any exit.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(result);
}
