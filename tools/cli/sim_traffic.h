// A little bus traffic from the simulated adapter, so that dump and monitor
// show something at once: three identifiers at 10, 4 and 2 frames a second,
// and a status event half a second in and every 5 seconds after.
#ifndef TOVREL_CLI_SIM_TRAFFIC_H
#define TOVREL_CLI_SIM_TRAFFIC_H

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim.h"

namespace cli {

class SimTraffic {
public:
    explicit SimTraffic(sim::Simulator& adapter);
    ~SimTraffic();  // stops at once
    SimTraffic(const SimTraffic&) = delete;
    SimTraffic& operator=(const SimTraffic&) = delete;

private:
    void Run();

    sim::Simulator& adapter_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace cli

#endif
