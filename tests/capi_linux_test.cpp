// The C interface on Linux: a device opened by its path, and a line that
// goes away under an open handle.
#include <gtest/gtest.h>

#include <string>

#include "sim_port.h"
#include "tovrelc.h"

namespace {

TEST(CApiLinux, OpensATtyByPathAndCountsTheWritesALostLineRefuses) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    tovrel_handle* h = nullptr;
    ASSERT_EQ(tovrel_create(&h), TOVREL_OK);
    EXPECT_EQ(tovrel_open_path(h, "/dev/tovrel-no-such-tty", 115200), TOVREL_ERROR_OPEN_FAILED);
    std::string path = line.sim->Peer();
    ASSERT_EQ(path.compare(0, 5, "/dev/"), 0) << path;
    ASSERT_EQ(tovrel_open_path(h, path.c_str(), 115200), TOVREL_OK) << path;
    int32_t a = 0, b = 0;
    EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_OK);

    line.sim->endpoint().HangUp();
    ASSERT_EQ(tovrel_send_request(h, "R"), TOVREL_OK);
    tovrel_message m;
    ASSERT_EQ(tovrel_receive(h, &m, 3000), TOVREL_OK) << "no write failure reported";
    EXPECT_EQ(m.kind, uint32_t(TOVREL_KIND_WRITE_FAILED));
    tovrel_stats s;
    ASSERT_EQ(tovrel_get_stats(h, &s), TOVREL_OK);
    EXPECT_EQ(s.write_failures, 1u);
    EXPECT_EQ(s.events_delivered, 1u);
    EXPECT_EQ(tovrel_destroy(h), TOVREL_OK);
}

}  // namespace
