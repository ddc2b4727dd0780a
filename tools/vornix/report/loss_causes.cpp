/*
 * Puts loss counts into words, as a one-line summary or a legend, leaving out zero counts and
 * keeping the order of the list.
 */
#include "tools/vornix/report/loss_causes.h"

namespace vornix::report {

std::string format_losses(const Losses& losses)
{
    std::string text;
    for (const auto& [cause, count] : losses) {
        if (count != 0) {
            text += (text.empty() ? "" : ", ") + std::string(loss_cause(cause).label) + " " + std::to_string(count);
        }
    }
    return text.empty() ? "none" : text;
}

std::string loss_legend(const Losses& losses, std::string_view indent)
{
    std::string text;
    for (const auto& [cause, count] : losses) {
        if (count != 0) {
            const LossCauseInfo& c = loss_cause(cause);
            text += std::string(indent) + std::string(c.label) + ": " + std::string(c.meaning) + "\n";
        }
    }
    // Without losses the legend is empty, where format_losses() says "none".
    return text;
}

} // namespace vornix::report
