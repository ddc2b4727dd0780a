// The decoded trace: command and status values in words, and the filters
// by adapter, by time window and for runs of data-port accesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tools/vornix/scenario/trace_decoder.h"

namespace vornix::scenario {
namespace {

TEST(TraceDecoding, CommandAndStatusValuesInWords)
{
    struct Case {
        const char* mnemonic;
        bool write;
        uint16_t value;
        const char* meaning;
    };
    // The direction is part of the input because the same register reads and writes differently:
    // 0x03 read from ISR lists what is pending, while 0x10 written to it clears that bit. CR
    // combines fields in one value: 0x62 is page 1 (0x40), abort DMA (0x20) and start (0x02). BNRY
    // holds a page of 256 bytes, so 0x45 is card address 0x4500.
    const Case cases[] = {
        {"CR", true, 0x22, "page 0, abort DMA, start"},
        {"CR", true, 0x21, "page 0, abort DMA, stop"},
        {"CR", true, 0x26, "page 0, abort DMA, transmit, start"},
        {"CR", true, 0x0A, "page 0, remote read, start"},
        {"CR", true, 0x12, "page 0, remote write, start"},
        {"CR", true, 0x62, "page 1, abort DMA, start"},
        {"CR", false, 0x00, "page 0"},
        {"ISR", false, 0x03, "PRX PTX"},
        {"ISR", false, 0x00, "none"},
        {"ISR", true, 0x10, "clear OVW"},
        {"IMR", true, 0x1B, "PRX PTX TXE OVW"},
        {"IMR", true, 0x00, "all masked"},
        {"TSR", false, 0x09, "PTX ABT"},
        {"RCR", true, 0x0C, "AB AM"},
        {"RCR", true, 0x00, "physical only"},
        {"TCR", true, 0x02, "internal loopback"},
        {"TCR", true, 0x00, "normal"},
        {"DCR", true, 0x49, "word-wide, normal, FIFO 8 bytes"},
        {"DCR", true, 0x50, "byte-wide, loopback, auto-init remote, FIFO 8 bytes"},
        {"BNRY", true, 0x45, "card 0x4500"},
        {"RESET", true, 0xFF, "reset the card"},
        {"RBCR0", true, 0x3C, ""},
        {"DATA", false, 0x1234, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_register_value(c.mnemonic, c.write, c.value), c.meaning) << c.mnemonic << " " << c.value;
    }
}

class Writer : public ::testing::Test {
protected:
    // A temporary file without a name, which the C library removes when TearDown closes it.
    void SetUp() override { out_ = std::tmpfile(); }
    void TearDown() override { std::fclose(out_); }
    // Reads back everything written so far. A stream open for both needs the flush and the rewind
    // between writing and reading. The tests end the TraceWriter's scope before they call this, so
    // that nothing it may still hold is missing from the text.
    std::string text()
    {
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) {
            s.append(buffer, n);
        }
        return s;
    }
    static hal::TraceRecord access(hal::Nanoseconds at, uint32_t port, const char* mnemonic, uint16_t value,
                                   bool write = true, int width = 8)
    {
        // The offset is the low five bits of the port, which fits boards of 32 ports on a multiple
        // of 32: 0x32F gives 0x0F. The page is -1 for a mnemonic that begins with D, here only
        // DATA, and 0 for the others.
        return {at, port, port & 0x1F, mnemonic[0] == 'D' ? -1 : 0, write, width, value, mnemonic};
    }
    std::FILE* out_ = nullptr;
};

TEST_F(Writer, LinesCarryTimeFromTheRunsStartAdapterPortPageRegisterAndMeaning)
{
    {
        TraceWriter w(out_, {});
        w.add_adapter("left", 0x300, 32);
        w.add_adapter("right", 0x320, 32);
        w.access(access(1000, 0x300, "CR", 0x21));   // bring-up: before the start
        // The access at 1000 was handed in before the origin was known and must still come out as
        // 1000 - 2000 = -1.000 us, so its line cannot be settled until this call. The handler at
        // 3500 becomes 1.500 us.
        w.set_origin(2000);
        w.handler(3500, "right", "ISR", true);
        w.access(access(3500, 0x32F, "IMR", 0x00));
        w.handler(4000, "right", "ISR", false);
    }
    std::string t = text();
    EXPECT_NE(t.find("-1.000 us  left     0300 +00 p0  W8  CR     0x21  = page 0, abort DMA, stop"), std::string::npos)
        << t;
    EXPECT_NE(t.find("1.500 us  right    >> ISR"), std::string::npos) << t;
    EXPECT_NE(t.find("right    032f +0f p0  W8  IMR    0x00  = all masked"), std::string::npos) << t;
    EXPECT_NE(t.find("2.000 us  right    << ISR"), std::string::npos) << t;
}

TEST_F(Writer, FiltersByAdapterAndWindowAndFoldsDataRuns)
{
    // With the origin at 0 the window covers 1 to 5 us. Each record below that must vanish fails
    // just one test: too early, wrong adapter or too late.
    TraceFilter filter;
    filter.adapters = {"right"};
    filter.from = 1000;
    filter.to = 5000;
    filter.fold_data = true;
    {
        TraceWriter w(out_, filter);
        w.add_adapter("left", 0x300, 32);
        w.add_adapter("right", 0x320, 32);
        w.set_origin(0);
        w.access(access(500, 0x320, "CR", 0x22));    // before the window
        w.access(access(1500, 0x300, "CR", 0x22));   // other adapter
        w.handler(1500, "left", "send handler", true);
        // One hundred reads, 1 ns apart from 2000 to 2099, must fold into a single line that gives
        // their number and the time of the last, 2.099 us.
        for (int i = 0; i < 100; i++) {
            w.access(access(2000 + i, 0x330, "DATA", uint16_t(i), false, 16));
        }
        // A different register ends the run of data reads and gets its own line, which makes two
        // lines in all.
        w.access(access(3000, 0x327, "ISR", 0x40, false));
        w.access(access(6000, 0x320, "CR", 0x22));   // after the window
    }
    std::string t = text();
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2) << t;
    EXPECT_NE(t.find("R16 DATA   x100  (until 2.099 us)"), std::string::npos) << t;
    EXPECT_NE(t.find("ISR    0x40  = RDC"), std::string::npos) << t;
}

} // namespace
} // namespace vornix::scenario
