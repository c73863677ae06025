#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ProcessBudget.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// A D-Bus bus double on a unix socket: it accepts every connection and holds what the client sends, for ever (no
// target) or until `delay` seconds after its first connection, and then carries both ways to the real bus at
// `target`; given a `stop` word, it stops carrying anything, either way and on every connection, right after it
// carried a message with that word (the connections stay open: a bus that stopped answering), or when it is sent
// SIGUSR1. Given `later` seconds, it carries its first connection so and every later one only from `later` seconds
// after the first was accepted, or never (kHoldsLater): a bus that answered once and then takes no new
// connection, or takes them late. It says "bus double accepted" for each connection and "bus double stopped" once
// it stopped.
inline constexpr const char* kBusDouble = R"(
import os, signal, socket, sys, threading, time
listen, target, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
stop = sys.argv[4].encode() if len(sys.argv) > 4 else b""
later = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
if os.path.exists(listen):
    os.unlink(listen)
server = socket.socket(socket.AF_UNIX)
server.bind(listen)
server.listen(64)
started = []
held = []
stopped = threading.Event()
def stopNow(*_):
    stopped.set()
    print("bus double stopped", file=sys.stderr, flush=True)
signal.signal(signal.SIGUSR1, stopNow)
def carry(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            while stopped.is_set():
                time.sleep(3600)
            sink.sendall(data)
            if stop and stop in data:
                stopNow()
    except OSError:
        pass
    for end in (source, sink):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(client, first):
    print("bus double accepted", file=sys.stderr, flush=True)
    if not target or (not first and later < 0):
        return
    time.sleep(max(0.0, started[0] + (delay if first else max(delay, later)) - time.monotonic()))
    upstream = socket.socket(socket.AF_UNIX)
    upstream.connect(target)
    threading.Thread(target=carry, args=(upstream, client), daemon=True).start()
    carry(client, upstream)
print("bus double listening", file=sys.stderr, flush=True)
while True:
    client, _ = server.accept()
    first = not started
    started = started or [time.monotonic()]
    held.append(client)
    threading.Thread(target=serve, args=(client, first), daemon=True).start()
)";

// `later` for a double that never carries a connection after its first.
inline constexpr int kHoldsLater = -1;

// The double listening at `socket` (its address is "unix:path=" and the socket), once it listens; what it said
// when it did not start.
inline std::unique_ptr<ChildProgram> startBusDouble(const std::filesystem::path& socket, const std::string& target,
                                                    int delaySeconds, const std::string& stop = "",
                                                    int laterSeconds = 0) {
  std::vector<std::string> command{"/usr/bin/python3", "-c", kBusDouble, socket.string(), target,
                                   std::to_string(delaySeconds), stop, std::to_string(laterSeconds)};
  auto double_ = std::make_unique<ChildProgram>(command, std::map<std::string, std::optional<std::string>>{});
  (void)double_->waitForLine("bus double listening", processBudget);
  return double_;
}

}  // namespace roridud::testing
