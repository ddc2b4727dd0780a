// Checks a --perfetto file the way the Perfetto UI reads it: it parses,
// every complete slice nests within its track, and one flow runs from each
// interrupt's wait through its ISR to the deferred handler it queued. The
// counts it returns are for the caller to hold against a summary.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/summary_figure.h"

namespace vornix::cli_test {

using Json = nlohmann::json;

inline int64_t ns(const Json& micros) { return std::llround(micros.get<double>() * 1000.0); }

struct Slice {
    int64_t start, end;
    std::string name;
    size_t place = 0;  // in the file
};

// The X slices of one track, and which of them holds a time.
struct Track {
    std::vector<Slice> slices;
    // The innermost slice whose name ends with `suffix` that holds t.
    const Slice* holding(int64_t t, const std::string& suffix) const
    {
        const Slice* best = nullptr;
        for (const Slice& s : slices) {
            bool named = s.name.size() >= suffix.size() && s.name.compare(s.name.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (named && s.start <= t && t <= s.end && (!best || s.end - s.start < best->end - best->start)) {
                best = &s;
            }
        }
        return best;
    }
};

struct Checked {
    uint64_t wire_slices = 0;
    uint64_t isr_slices = 0;          // from `counted_from` on
    uint64_t deferred_slices = 0;
    uint64_t lost_frames = 0;
    uint64_t collided_attempts = 0;   // slices on the stations' tracks of attempts
    uint64_t protocol_slices = 0;
    std::map<std::string, uint64_t> instants;
};

// Everything the format and the tracks promise; the counts for the caller.
// `mark` names the instant from which ISRs are counted.
inline void check_trace(const std::string& file, const std::string& mark, Checked& c)
{
    std::ifstream in(file);
    Json doc = Json::parse(in, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << file << " is not JSON";
    EXPECT_TRUE(doc["traceEvents"].is_array());
    EXPECT_FALSE(doc["otherData"].contains("truncated_at_us"));
    std::map<std::pair<int, int>, Track> tracks;
    int64_t counted_from = -1;
    std::set<std::string> counters;
    size_t place = 0;
    for (const Json& e : doc["traceEvents"]) {
        place++;
        ASSERT_TRUE(e.contains("ph") && e.contains("ts") && e.contains("pid")) << e.dump();
        std::string ph = e["ph"];
        if (ph == "X") {
            Slice s{ns(e["ts"]), ns(e["ts"]) + ns(e["dur"]), e["name"], place};
            EXPECT_GE(s.end, s.start) << e.dump();
            tracks[{e["pid"], e["tid"]}].slices.push_back(s);
            if (e["cat"] == "wire") {
                c.wire_slices++;
                EXPECT_TRUE(e["args"]["length"].is_number() && e["args"]["destination"].is_string()) << e.dump();
                c.lost_frames += e["args"]["outcome"] != "delivered";
            }
            c.collided_attempts += e["cat"] == "collision";
            c.protocol_slices += e["cat"] == "protocol";
        } else if (ph == "C") {
            counters.insert(e["name"]);
        } else if (ph == "i") {
            c.instants[e["name"]]++;
            if (e["name"] == mark) {
                counted_from = ns(e["ts"]);
            }
        }
    }
    EXPECT_GE(counted_from, 0) << "no mark " << mark;
    EXPECT_FALSE(counters.empty());

    // Nesting: sorted by start (outer first at a tie), each slice lies
    // wholly inside every open one it starts in. Of two that start
    // together the outer one comes first in the file too, for readers
    // that sort by start alone.
    for (auto& [id, track] : tracks) {
        std::vector<Slice> s = track.slices;
        std::sort(s.begin(), s.end(), [](const Slice& a, const Slice& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        for (size_t i = 1; i < s.size(); i++) {
            // (One of no time may as well have ended before the other began.)
            if (s[i].start == s[i - 1].start && s[i].end != s[i - 1].end && s[i].end > s[i].start) {
                EXPECT_LT(s[i - 1].place, s[i].place) << s[i - 1].name << " holds " << s[i].name << " from "
                                                      << s[i].start << " but comes after it";
            }
        }
        std::vector<const Slice*> open;
        for (const Slice& x : s) {
            while (!open.empty() && open.back()->end <= x.start && !(open.back()->end == x.start && x.end == x.start)) {
                open.pop_back();
            }
            if (!open.empty()) {
                EXPECT_LE(x.end, open.back()->end) << x.name << " [" << x.start << ", " << x.end << "] overlaps "
                                                   << open.back()->name << " [" << open.back()->start << ", "
                                                   << open.back()->end << "] on track " << id.first << "/"
                                                   << id.second;
            }
            open.push_back(&x);
        }
        for (const Slice& x : track.slices) {
            bool isr = x.name.ends_with(": ISR");
            c.isr_slices += isr && x.start >= counted_from;
            c.deferred_slices += x.name.ends_with(": deferred handler");
        }
    }

    // Flows: one id runs from an IRQ's wait (flow_out) through the ISR
    // (flow_in and flow_out) to the deferred handler it queued (flow_in),
    // all of one adapter. Every ISR and every deferred handler is reached.
    std::map<std::string, std::vector<std::string>> chain;  // id: slice names in order
    for (const Json& e : doc["traceEvents"]) {
        if (e["ph"] == "X" && e.contains("bind_id")) {
            chain[e["bind_id"]].push_back(e["name"]);
        }
        std::string name = e.value("name", "");
        if (e["ph"] == "X" && (name.ends_with(": ISR") || name.ends_with(": deferred handler"))) {
            EXPECT_TRUE(e.value("flow_in", false) && e.contains("bind_id")) << e.dump();
        }
    }
    uint64_t deferred_reached = 0;
    for (const auto& [id, names] : chain) {
        ASSERT_GE(names.size(), 2u) << id;
        ASSERT_LE(names.size(), 3u) << id;
        EXPECT_TRUE(names[0].ends_with(" waiting")) << id << " " << names[0];
        EXPECT_TRUE(names[1].ends_with(": ISR")) << id << " " << names[1];
        if (names.size() == 3) {
            EXPECT_TRUE(names[2].ends_with(": deferred handler")) << id << " " << names[2];
            EXPECT_EQ(names[1].substr(0, names[1].find(':')), names[2].substr(0, names[2].find(':'))) << id;
            deferred_reached++;
        }
    }
    EXPECT_EQ(deferred_reached, c.deferred_slices);
}

} // namespace vornix::cli_test
