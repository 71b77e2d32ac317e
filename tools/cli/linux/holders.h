// The programs that hold a device open, as "minicom (pid 812), ..." ("" when
// none is seen; Linux shows only the processes this user may look into).
#ifndef TOVREL_CLI_HOLDERS_H
#define TOVREL_CLI_HOLDERS_H

#include <string>

namespace cli {

std::string Holders(const std::string& path);

}  // namespace cli

#endif
