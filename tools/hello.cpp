// Placeholder main job: constructs a driver object and prints its state.
#include <stdio.h>

#include "tovrel.h"

int main() {
    CTovrel driver;
    printf("driver object created; port open: %d\n", driver.ComPortIsOpened());
    return 0;
}
