// The C interface on Windows (natively tested under Wine): the causes of an
// open failure as Win32 gives them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <windows.h>

#include <string>

#include "tovrelc.h"

namespace {

TEST(CApiWin, AnOpenFailureTellsItsCause) {
    char dir[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
    std::string file = std::string(dir) + "tovrel-capi-plain-" + std::to_string(GetCurrentProcessId()) + ".txt";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr) << file;
    fputs("not a port\n", f);
    fclose(f);
    const struct {
        std::string device;
        int32_t result;
    } cases[] = {
        {"\\\\.\\COM250", TOVREL_ERROR_NO_PORT},
        // Both open, and refuse the first serial call.
        {"\\\\.\\NUL", TOVREL_ERROR_NOT_SERIAL},
        {file, TOVREL_ERROR_NOT_SERIAL},
    };
    tovrel_handle* h = nullptr;
    ASSERT_EQ(tovrel_create(&h), TOVREL_OK);
    for (const auto& c : cases) {
        EXPECT_EQ(tovrel_open_path(h, c.device.c_str(), 115200), c.result) << c.device << ": "
                                                                           << tovrel_last_error_message();
        EXPECT_NE(tovrel_last_system_error(), 0u) << c.device;
        EXPECT_EQ(std::string(tovrel_last_error_message()).rfind(c.device + ": ", 0), 0u) << tovrel_last_error_message();
        EXPECT_EQ(tovrel_is_open(h), 0);
    }
    EXPECT_EQ(tovrel_destroy(h), TOVREL_OK);
    DeleteFileA(file.c_str());
}

}  // namespace
