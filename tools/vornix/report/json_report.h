// The JSON every command writes with --json: one document per run, of the
// schema in docs/vornix-report.schema.json. Every document starts with
// "schema_version" and "command"; the rest is the command's own part.
// Keys are snake_case, counts are integers, lists are arrays, loss causes
// appear by their ids (loss_causes.h).
//
// Adding a figure: put it into the command's object here or where the
// command builds it, and add its key to that object's "properties" in the
// schema (objects there refuse keys they do not name, so the schema test
// catches a figure that is not documented). A change that renames or drops
// a key, or changes what one means, raises kSchemaVersion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/board/board.h"
#include "tools/vornix/report/loss_causes.h"

namespace vornix::report {

using Json = nlohmann::ordered_json;

constexpr int kSchemaVersion = 2;

// {"schema_version": 2, "command": "<command>"}; the command adds the rest.
Json document(std::string_view command);

// {"ring_full": 15, "not_listening": 81, ...}: every cause given, zeros too.
Json losses_json(const Losses& losses);

// A whole count as an integer, anything else as a number.
Json number(double value);

// Text of one item per line (problems, a log) as a list of its lines.
Json lines_json(const std::string& text);

// The document as text, indented, with a newline at the end.
std::string json_text(const Json& document);

// The receive side's losses of one station: what its board counted, and
// the frames it stored that the driver never indicated (`indicated`: the
// frames it did), split into those too long to indicate and those skipped.
Losses receive_losses(const board::Board::Counters& board, uint64_t indicated);

} // namespace vornix::report
