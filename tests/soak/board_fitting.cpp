/*
 * Turns a form name and a layout name into the settings of a board and the driver keywords that
 * match them. board_fitting builds a checked fitting from the two names, and draw_fitting picks
 * the names from a random generator and goes through the same function. fit then writes the
 * adapter's hardware side and configure its keyword side; both work from the adapter index and the
 * constants below, so the two must be called with the same index.
 */
#include "tests/soak/board_fitting.h"

namespace vornix::soak {

namespace {

// Indexed by adapter together with kIrqs and kPosByte1, so a change to one needs the others
// changed. Adapter 1 has 0x320 and interrupt 5, which its POS byte encodes as 0x4A.
constexpr uint32_t kIoBases[2] = {0x300, 0x320};
constexpr unsigned kIrqs[2] = {3, 5};
// POS byte 1 for those bases and interrupts: base index in bits 1-3 (0x300
// is 0, 0x320 is 5 for adapter 0x67B0), interrupt index in bits 5-6 (3 is
// 0, 5 is 2).
constexpr uint8_t kPosByte1[2] = {0x00, (5 << 1) | (2 << 5)};
constexpr uint16_t kPosAdapterId = 0x67B0;
constexpr uint32_t kBusTypeMca = 3;
constexpr uint32_t kCardTypePcCard = 1;
constexpr uint32_t kAttributeWindow = 0xD4000;
constexpr uint32_t kAttributeWindowStep = 0x1000;

} // namespace

const std::vector<MemoryLayout>& memory_layouts()
{
    // "16k" must stay first: draw_fitting takes its other layouts from index 1 upwards.
    static const std::vector<MemoryLayout> layouts = {
        {"16k", {0x4000, 0x4000}},       {"top32k", {0x8000, 0x8000}}, {"top48k", {0x4000, 0xC000}},
        {"end-fc00", {0xC000, 0x3C00}},  {"5k", {0x4000, 0x1400}},     {"8k", {0x4000, 0x2000}},
        {"odd-start", {0x1C00, 0x3000}},
    };
    return layouts;
}

std::optional<MemoryLayout> memory_layout(const std::string& name)
{
    for (const MemoryLayout& l : memory_layouts()) {
        if (name == l.name) {
            return l;
        }
    }
    return std::nullopt;
}

std::string BoardFitting::form_name() const
{
    switch (form) {
    case board::BoardForm::Isa: return slot_16bit ? "isa16" : "isa8";
    case board::BoardForm::MicroChannel: return "mca";
    case board::BoardForm::PcCard: return "pccard";
    }
    return "?";
}

std::string BoardFitting::describe() const { return form_name() + "/" + memory.name; }

void BoardFitting::fit(size_t i, machine::AdapterSpec& fitting) const
{
    fitting.board.form = form;
    fitting.board.slot_16bit = slot_16bit;
    fitting.board.ram = {memory.region};
    if (form == board::BoardForm::MicroChannel) {
        fitting.board.pos_adapter_id = kPosAdapterId;
        fitting.board.pos_data = {kPosByte1[i], 0, 0, 0};
        fitting.board.io_base = kIoBases[i];
        fitting.irq = kIrqs[i];
    }
    // Two PC Cards cannot share one attribute window.
    fitting.board.attribute_window = kAttributeWindow + uint32_t(i) * kAttributeWindowStep;
}

void BoardFitting::configure(size_t i, ndis::ConfigStore& keywords) const
{
    // ISA boards get no keyword here. The PC Card window must equal the one fit gives the board:
    // 0xD4000 for adapter 0, 0xD5000 for adapter 1.
    if (form == board::BoardForm::MicroChannel) {
        keywords.set_hex("BusType", kBusTypeMca);
    } else if (form == board::BoardForm::PcCard) {
        keywords.set_hex("CardType", kCardTypePcCard);
        keywords.set_hex("PCCARDAttributeMemoryAddress", kAttributeWindow + uint32_t(i) * kAttributeWindowStep);
    }
}

std::optional<BoardFitting> board_fitting(const std::string& form, const std::string& layout)
{
    // Starts as a 16-bit ISA board, so the Micro Channel and PC Card branches change only the form
    // and keep the width.
    BoardFitting f;
    if (form == "isa8" || form == "isa16") {
        f.slot_16bit = form == "isa16";
    } else if (form == "mca") {
        f.form = board::BoardForm::MicroChannel;
    } else if (form == "pccard") {
        f.form = board::BoardForm::PcCard;
        if (layout != "16k") {
            return std::nullopt;  // its memory is fixed
        }
    } else {
        return std::nullopt;
    }
    std::optional<MemoryLayout> l = memory_layout(layout);
    if (!l) {
        return std::nullopt;
    }
    f.memory = *l;
    return f;
}

BoardFitting draw_fitting(std::mt19937& rng)
{
    static const char* const kForms[] = {"isa16", "isa16", "isa16", "isa8", "isa8", "isa8", "mca", "pccard"};
    // Repeated names are weights: three in eight for each ISA width, one in eight for each other
    // form. The order of the draws decides which board a seed gives.
    std::string form = kForms[std::uniform_int_distribution<size_t>(0, std::size(kForms) - 1)(rng)];
    std::string layout = "16k";
    // Half the ISA and Micro Channel boards get another layout.
    if (form != "pccard" && std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
        const std::vector<MemoryLayout>& all = memory_layouts();
        layout = all[std::uniform_int_distribution<size_t>(1, all.size() - 1)(rng)].name;
    }
    // Never empty: each name comes from a table board_fitting accepts, and a PC Card keeps "16k".
    return *board_fitting(form, layout);
}

} // namespace vornix::soak
