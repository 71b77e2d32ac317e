// A driver on a line to the simulated adapter, notifying a window that runs
// on a thread of its own: the usual setting of the integration tests.
#ifndef TOVREL_TEST_CONNECTED_H
#define TOVREL_TEST_CONNECTED_H

#include <gtest/gtest.h>

#include <memory>

#include "host.h"
#include "probe.h"
#include "sim_port.h"

class Connected : public ::testing::Test {
protected:
    void SetUp() override {
        line = OpenSimPort();
        ASSERT_NE(line.port, 0);
        host = HostWindow::OnOwnThread();
        host->Attach(driver);
        ASSERT_EQ(driver.ComPortInit(line.port, 115200), 1) << "COM" << line.port;
    }
    // Declared in this order so that the driver goes first, then its window,
    // then the line.
    SimPort line;
    std::unique_ptr<HostWindow> host;
    Probe driver;
};

#endif
