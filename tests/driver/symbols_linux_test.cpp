// The Linux library exports only names of its own: a host that defines Sleep
// or ReadFile for itself must neither replace ours nor be bound to it.
#include <windows.h>

#include <link.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "connected.h"

namespace {

std::atomic<int> hostSleeps{0};

}  // namespace

// The host's own Sleep under the bare Win32 name, as a program written for
// another library would have it.
extern "C" void HostSleep(DWORD ms) __asm__("Sleep");
extern "C" __attribute__((visibility("default"), used)) void HostSleep(DWORD ms) {
    hostSleeps.fetch_add(1, std::memory_order_relaxed);
    usleep(ms * 1000);
}

namespace {

std::string LibraryPath() {
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && strstr(info->dlpi_name, "/libtovrel.so")) {
                *static_cast<std::string*>(out) = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &path);
    return path;
}

bool Own(const std::string& name) {
    static const char* const kPrefixes[] = {
        "tovrel",  "Tovrel",  "TOVREL",                               // the C names
        "_ZN7CTovrel", "_ZNK7CTovrel", "_ZTV7CTovrel", "_ZTI7CTovrel", "_ZTS7CTovrel",  // the class
        "__",                                                          // the compiler's and sanitizers'
    };
    for (const char* prefix : kPrefixes)
        if (name.compare(0, strlen(prefix), prefix) == 0) return true;
    return false;
}

TEST(Symbols, LibraryExportsOnlyItsOwnNames) {
    std::string path = LibraryPath();
    ASSERT_FALSE(path.empty()) << "libtovrel.so is not loaded";
    std::string command = "nm -D --defined-only -P '" + path + "' 2>&1";
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr) << command;
    std::vector<std::string> names, foreign;
    char line[4096];
    while (fgets(line, sizeof line, nm)) {
        std::string name(line, strcspn(line, " \n"));
        names.push_back(name);
        if (!Own(name)) foreign.push_back(name);
    }
    ASSERT_EQ(pclose(nm), 0) << command << " failed: " << (names.empty() ? "" : names[0]);

    for (const std::string& name : foreign) {
        if (name.compare(0, 2, "_Z") == 0)
            ADD_FAILURE() << "libtovrel.so exports C++ code not its own: " << name;
        else
            ADD_FAILURE() << "libtovrel.so exports the bare name " << name << ": end its declaration in "
                          << "src/platform/linux/windows.h with TOVREL_W32(" << name << ")";
    }
    // Hosts reach the subset through the prefixed names.
    for (const char* name : {"tovrel_w32_Sleep", "tovrel_w32_ReadFile", "tovrel_w32_SendMessageA"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " is not exported";
}

using HostSymbols = Connected;

TEST_F(HostSymbols, HostsOwnSleepIsNotTheLibrarysSleep) {
    // The worker sleeps between passes and the command waits for its reply
    // with pauses of its own.
    int first = 0, second = 0;
    ASSERT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(hostSleeps.load(), 0) << "the library called the host's Sleep";
    // The host's own Sleep is the one its own code reaches by that name.
    HostSleep(1);
    EXPECT_EQ(hostSleeps.load(), 1);
}

}  // namespace
