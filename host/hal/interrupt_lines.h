// The machine's interrupt request lines. A device connects a level function
// to its line (for the DP8390: ISR & IMR over the bits PRX to RDC); the
// wrapper's interrupt object samples the line after every access and stall.
#pragma once

#include <functional>
#include <map>

namespace vornix::hal {

class InterruptLines {
public:
    // False when the line already has a device.
    bool connect(unsigned line, std::function<bool()> level);
    void disconnect(unsigned line) { lines_.erase(line); }
    bool has_device(unsigned line) const { return lines_.count(line) != 0; }
    bool raised(unsigned line) const;

private:
    std::map<unsigned, std::function<bool()>> lines_;
};

} // namespace vornix::hal
