// The library's version. The build reads it from here, so this is the one
// place to change it; the major number is the Linux library's soname
// (libtovrel.so.MAJOR) and changes when the class's binary layout does.
#ifndef TOVREL_VERSION_H
#define TOVREL_VERSION_H

#define TOVREL_VERSION_MAJOR 1
#define TOVREL_VERSION_MINOR 0
#define TOVREL_VERSION_PATCH 0
#define TOVREL_VERSION_STRING "1.0.0"
// Compare with TOVREL_VERSION_NUMBER >= TOVREL_MAKE_VERSION(1, 2, 0).
#define TOVREL_MAKE_VERSION(major, minor, patch) ((major) * 10000 + (minor) * 100 + (patch))
#define TOVREL_VERSION_NUMBER \
    TOVREL_MAKE_VERSION(TOVREL_VERSION_MAJOR, TOVREL_VERSION_MINOR, TOVREL_VERSION_PATCH)

#endif
