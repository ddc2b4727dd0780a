/*
 * Builds the shared pieces of the JSON reports, from the opening keys to the final text, and works
 * out the receive losses that losses_json() can turn into an object.
 */
#include "tools/vornix/report/json_report.h"

#include <algorithm>
#include <cmath>

namespace vornix::report {

Json document(std::string_view command)
{
    Json j;
    j["schema_version"] = kSchemaVersion;
    j["command"] = command;
    return j;
}

Json losses_json(const Losses& losses)
{
    Json j = Json::object();
    for (const auto& [cause, count] : losses) {
        j[std::string(loss_cause(cause).id)] = count;
    }
    return j;
}

Json number(double value)
{
    // Below 9e15 a double holds whole numbers exactly and fits int64_t, so 81.0 becomes 81 while
    // 2.5 stays as it is.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9e15) {
        return Json(int64_t(value));
    }
    return Json(value);
}

Json lines_json(const std::string& text)
{
    Json list = Json::array();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty lines are left out: "a\n\nb" gives two items.
        if (!line.empty()) {
            list.push_back(line);
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return list;
}

std::string json_text(const Json& document) { return document.dump(2) + "\n"; }

Losses receive_losses(const board::Board::Counters& board, uint64_t indicated)
{
    // With 100 received, 90 indicated and 4 long, 10 were not indicated: 4 too long, 6 skipped.
    // The two limits keep the unsigned subtractions from wrapping.
    uint64_t not_indicated = board.frames_received > indicated ? board.frames_received - indicated : 0;
    uint64_t too_long = std::min(board.frames_received_long, not_indicated);
    return {{LossCause::Runt, board.frames_runt},
            {LossCause::CrcError, board.frames_errored},
            {LossCause::NotListening, board.frames_lost},
            {LossCause::RingFull, board.frames_missed},
            {LossCause::TooLong, too_long},
            {LossCause::SkippedAtResync, not_indicated - too_long}};
}

} // namespace vornix::report
