// The event stream's limit: past it nothing more is written, the file
// still parses, and both the file and standard error say where it stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/vornix/perfetto/trace_event_stream.h"

namespace vornix::perfetto {
namespace {

TEST(TraceEventStream, StopsAtItsLimitAndSaysWhere)
{
    std::string file = (std::filesystem::temp_directory_path() / ("vornix-stream-" + std::to_string(getpid()))).string();
    testing::internal::CaptureStderr();
    {
        TraceEventStream s(file, "test", 5);
        ASSERT_TRUE(s.ok()) << s.error();
        for (int i = 0; i < 10; i++) {
            // The quotes in the name must be escaped for the file to parse. Events 0 to 4 are
            // accepted, 5 to 9 refused.
            EXPECT_EQ(s.event(Json{{"ph", "i"}, {"name", "tick \"" + std::to_string(i) + "\""}, {"pid", 1}},
                              hal::Nanoseconds(1000 * i + 250)),
                      i < 5);
        }
        EXPECT_TRUE(s.full());
        EXPECT_TRUE(s.finish());
    }
    // The inner scope has destroyed the stream by now, so anything its destructor printed is
    // captured too.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vornix test: --perfetto: 5 events written, the file's limit"), std::string::npos) << err;
    // The first and last match coincide only if the word occurs once, although five events were
    // refused.
    EXPECT_EQ(err.find("limit"), err.rfind("limit")) << "said once\n" << err;

    std::ifstream in(file);
    // With exceptions off, bad JSON yields a discarded value, so the file is removed before the
    // assertion can end the test.
    Json doc = Json::parse(in, nullptr, false);
    std::filesystem::remove(file);
    ASSERT_FALSE(doc.is_discarded());
    ASSERT_EQ(doc["traceEvents"].size(), 5u);
    EXPECT_EQ(doc["traceEvents"][4]["name"], "tick \"4\"");
    EXPECT_DOUBLE_EQ(doc["traceEvents"][4]["ts"].get<double>(), 4.25);
    EXPECT_EQ(doc["otherData"]["events"], 5);
    // The first refused event, i = 5, is at 1000 * 5 + 250 = 5250 ns, or 5.25 us.
    EXPECT_DOUBLE_EQ(doc["otherData"]["truncated_at_us"].get<double>(), 5.25);
    EXPECT_TRUE(doc["otherData"]["note"].is_string());
}

TEST(TraceEventStream, AFileThatCannotBeOpenedSaysWhy)
{
    TraceEventStream s("/nonexistent-dir/x.json", "test");
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error().find("No such file"), std::string::npos) << s.error();
}

} // namespace
} // namespace vornix::perfetto
