#ifndef VELORIA_SIM_SYNCER_ADDRESS_H_
#define VELORIA_SIM_SYNCER_ADDRESS_H_

// The address of the step-barrier server, as given on the command line: a
// URL such as "http://localhost:53001", or just "host:port".

#include <string>
#include <string_view>

namespace veloria::sim {

// ":<port>" of the address, where the in-process barrier server listens;
// empty when the address has no port.
std::string SyncerListenAddress(std::string_view syncer);

}  // namespace veloria::sim

#endif  // VELORIA_SIM_SYNCER_ADDRESS_H_
