#include "host/hal/interrupt_lines.h"

namespace vornix::hal {

bool InterruptLines::connect(unsigned line, std::function<bool()> level)
{
    return lines_.emplace(line, std::move(level)).second;
}

bool InterruptLines::raised(unsigned line) const
{
    auto it = lines_.find(line);
    return it != lines_.end() && it->second();
}

} // namespace vornix::hal
