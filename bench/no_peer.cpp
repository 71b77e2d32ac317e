// For the programs beside the benchmark: usage.cpp's peer round trip needs
// ParsePeer, and they run no peer.
#include "usage.h"

namespace bench {
PeerResult ParsePeer(const char*) {
    PeerResult r;
    r.error = "this program runs no peer";
    return r;
}
}  // namespace bench
