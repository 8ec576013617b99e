// TCP on 127.0.0.1: whether a port can be bound, and whether it answers.
#pragma once

#include <chrono>
#include <cstdint>

namespace qorvane {

// Binds a listener to 127.0.0.1:port (0: a port the kernel picks) and closes
// it again; the port that was bound, 0 when none could be.
uint16_t probe_loopback_bind(uint16_t port);

// A TCP connection to 127.0.0.1:port succeeds within limit.
bool loopback_port_accepts(uint16_t port, std::chrono::milliseconds limit);

}  // namespace qorvane
