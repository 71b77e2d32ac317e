// A driver on a line to the simulated adapter, notifying a window that runs
// on a thread of its own: the usual setting of the integration tests.
#ifndef TOVREL_TEST_CONNECTED_H
#define TOVREL_TEST_CONNECTED_H

#include <gtest/gtest.h>

#include <memory>

#include "host.h"
#include "probe.h"
#include "sim_port.h"
#include "watchdog.h"

// What a fixture derived from Connected may ask for instead.
struct ConnectedSetting {
    DriverMode mode = DriverMode::OfTheRun;
    // The window belongs to the test's thread, which must pump (HostWindow::Pump).
    bool windowOnThisThread = false;
};

class Connected : public ::testing::Test {
protected:
    Connected() = default;
    explicit Connected(const ConnectedSetting& setting) : driver(setting.mode), setting_(setting) {}

    void SetUp() override {
        // A deadlock is a failure, also in the open and in the driver's end.
        Watchdog dog(kBoundMs, "opening the driver on its line hung");
        line = OpenSimPort();
        ASSERT_NE(line.port, 0);
        host = setting_.windowOnThisThread ? HostWindow::OnThisThread() : HostWindow::OnOwnThread();
        host->Attach(driver);
        BeforeOpen();
        if (HasFatalFailure()) return;
        ASSERT_EQ(driver.ComPortInit(line.port, 115200), 1) << "COM" << line.port;
    }
    void TearDown() override { ending.reset(new Watchdog(kBoundMs, "ending the driver hung")); }
    // What a fixture does with the line before the driver opens it.
    virtual void BeforeOpen() {}

    // Declared in this order so that the driver goes first, then its window,
    // then the lines.
    SimPort line;
    SimPort next;  // a second line, for a test that opens one
    std::unique_ptr<HostWindow> host;
    std::unique_ptr<Watchdog> ending;
    Probe driver;

private:
    static const int kBoundMs = 60000;
    ConnectedSetting setting_;
};

#endif
