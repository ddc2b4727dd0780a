// The receive path: a frame from the wire is checked for length, matched
// against the address filter, counted when it cannot be kept, and stored
// at CURR behind its 4-byte header with its CRC after it.
#include <algorithm>

#include "host/board/board.h"
#include "host/board/multicast_hash.h"

namespace vornix::board {

namespace {

constexpr uint8_t kGroupBit = 0x01;
constexpr uint8_t kRandomHighFloor = 0x06;  // count high >= 6: no Ethernet length

bool is_broadcast(std::span<const uint8_t> dest)
{
    return std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0xFF; });
}

bool hash_hit(const std::array<uint8_t, 8>& mar, std::span<const uint8_t> dest)
{
    HashPosition p = multicast_hash_position(std::span<const uint8_t, 6>(dest.data(), kAddressBytes));
    return (mar[p.index] & p.mask) != 0;
}

// Two stretches of the card space, whose addresses wrap from 0xFFFF to 0,
// meet when either begins inside the other.
bool stretches_meet(uint16_t a, uint32_t a_bytes, uint16_t b, uint32_t b_bytes)
{
    return a_bytes != 0 && b_bytes != 0 &&
           (static_cast<uint16_t>(b - a) < a_bytes || static_cast<uint16_t>(a - b) < b_bytes);
}

} // namespace

void Board::carrier_from_wire(hal::Nanoseconds ends_at)
{
    Entry entry(*this);
    if (card_answers() && !nic_.stopped && !nic_.loopback()) {
        rx_busy_until_ = std::max(rx_busy_until_, ends_at);
    }
}

// A stopped controller still takes the frame whose reception was under way
// when the stop came.
void Board::receive_from_wire(std::span<const uint8_t> frame)
{
    Entry entry(*this);
    bool listening = !nic_.stopped || (rx_finishing_ && clock_.now() <= rx_busy_until_);
    if (!card_answers() || !listening || nic_.loopback()) {
        // Only a frame the address filter, as it stands, would have taken
        // is this station's loss; another station's frame is no loss here.
        bool addressed = frame.size() >= kAddressBytes && classify(frame) != Match::Reject;
        (addressed ? counters_.frames_lost : counters_.frames_filtered)++;
        return;
    }
    receive_frame(frame);
    if (rx_finishing_ && clock_.now() >= rx_busy_until_) {
        // The frame the stop waited for has come.
        rx_finishing_ = false;
        if (idle_event_ != 0) {
            clock_.cancel(idle_event_);
            idle_event_ = 0;
        }
        check_idle();
    }
}

// An errored frame is counted; with RCR.SEP it is also stored, its status
// in the header. An alignment error is reported as FAE and CRC together.
void Board::receive_frame(std::span<const uint8_t> frame)
{
    bool runt = frame.size() < kMinFrame && !(nic_.rcr & rcr::AR);
    if (frame.size() < kAddressBytes || runt) {
        counters_.frames_runt++;
        return;
    }
    Match match = classify(frame);
    if (match == Match::Reject) {
        counters_.frames_filtered++;
        return;
    }
    uint8_t error_status = 0;
    if (std::optional<ReceiveError> error = faults_.take_receive_error()) {
        bool crc = *error == ReceiveError::Crc;
        counters_.frames_errored++;
        count_tally(crc ? Tally::Crc : Tally::Alignment);
        error_status = crc ? rsr::CRC : static_cast<uint8_t>(rsr::FAE | rsr::CRC);
        nic_.rsr = error_status;
        raise(isr::RXE);
        if (!(nic_.rcr & rcr::SEP)) {
            return;
        }
    }
    if ((nic_.rcr & rcr::MON) || nic_.ring_overflow) {
        count_missed();
        return;
    }
    store_frame(frame, match, error_status);
}

Board::Match Board::classify(std::span<const uint8_t> frame) const
{
    std::span<const uint8_t> dest = frame.first(kAddressBytes);
    if (dest[0] & kGroupBit) {
        bool accepted = is_broadcast(dest) ? (nic_.rcr & rcr::AB) != 0
                                           : (nic_.rcr & rcr::AM) != 0 && hash_hit(nic_.mar, dest);
        return accepted ? Match::Group : Match::Reject;
    }
    bool ours = std::equal(dest.begin(), dest.end(), nic_.par.begin());
    return (ours || (nic_.rcr & rcr::PRO)) ? Match::Physical : Match::Reject;
}

// A frame meant for this station that could not be kept.
void Board::count_missed()
{
    counters_.frames_missed++;
    count_tally(Tally::Missed);
    nic_.rsr = rsr::MPA;
    raise(isr::RXE);
}

bool Board::ring_has_room(uint32_t pages) const
{
    uint8_t page = nic_.curr;
    for (uint32_t i = 0; i < pages; i++) {
        if (page == nic_.bnry) {
            return false;
        }
        page = next_ring_page(page);
    }
    return true;
}

uint8_t Board::next_ring_page(uint8_t page) const
{
    uint8_t next = static_cast<uint8_t>(page + 1);
    return next == nic_.pstop ? nic_.pstart : next;
}

void Board::store_frame(std::span<const uint8_t> frame, Match match, uint8_t error_status)
{
    std::optional<HeaderDamage> damage = faults_.next_header_damage();
    uint32_t shift = damage == HeaderDamage::ShiftedLate ? (nic_.word_mode() ? 2 : 1) : 0;
    uint32_t count = static_cast<uint32_t>(frame.size()) + kFcsBytes;
    uint32_t pages = (shift + kRxHeaderBytes + count + kPageBytes - 1) / kPageBytes;
    if (faults_.take_forced_overwrite() || !ring_has_room(pages)) {
        overwrite();
        count_missed();
        return;
    }
    faults_.take_header_damage();

    uint8_t next = nic_.curr;
    for (uint32_t i = 0; i < pages; i++) {
        next = next_ring_page(next);
    }
    uint8_t status = static_cast<uint8_t>((error_status ? error_status : rsr::PRX) | (match == Match::Group ? rsr::PHY : 0));
    std::array<uint8_t, 4> header{status, next, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)};
    if (damage) {
        header = damage_header(header, *damage);
    }

    // The local DMA fills the ring page by page from CURR, wrapping from
    // PSTOP to PSTART, CLDA following it. A frame being sent from the same
    // memory first takes the bytes it has not read yet, as they were.
    uint8_t page = nic_.curr;
    uint32_t in_page = 0;
    auto put = [&](std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), kPageBytes - in_page);
            auto address = static_cast<uint16_t>((page << 8) + in_page);
            if (nic_.transmitting && stretches_meet(tx_.start, tx_.length, address, take)) {
                tx_catch_up(tx_due());
            }
            memory_.write(address, bytes.first(take));
            nic_.clda = static_cast<uint16_t>(address + take - 1);
            bytes = bytes.subspan(take);
            in_page += take;
            if (in_page == kPageBytes) {
                in_page = 0;
                page = next_ring_page(page);
            }
        }
    };
    // A late header leaves garbage in front that never reads as a clean status.
    std::array<uint8_t, 2> garbage{};
    for (uint32_t i = 0; i < shift; i++) {
        garbage[i] = static_cast<uint8_t>(faults_.random_byte() | (i == 0 ? rsr::CRC : 0));
    }
    put(std::span<const uint8_t>(garbage).first(shift));
    put(header);
    put(frame);
    // A frame stored for its errors carries a check sequence that does not match.
    uint32_t fcs = frame_check_sequence(frame) ^ (error_status ? 0xFFFFFFFFu : 0u);
    std::array<uint8_t, kFcsBytes> fcs_bytes{};
    for (uint32_t i = 0; i < kFcsBytes; i++) {
        fcs_bytes[i] = static_cast<uint8_t>(fcs >> (8 * i));
    }
    put(fcs_bytes);

    nic_.curr = next;
    nic_.rsr = status;
    if (error_status == 0) {
        counters_.frames_received++;
        if (frame.size() > kMaxFrame) {
            counters_.frames_received_long++;
        }
        raise(isr::PRX);
    }
}

// Random headers are drawn so that neither they nor a reading shifted by
// one or two bytes look like a real one: the count is never an Ethernet
// length, and the bytes a shifted reading takes as status carry CRC.
std::array<uint8_t, 4> Board::damage_header(std::array<uint8_t, 4> header, HeaderDamage damage)
{
    switch (damage) {
    case HeaderDamage::EqualLengthBytes:
        header[3] = header[2];
        break;
    case HeaderDamage::ShiftedLate:
        break;
    case HeaderDamage::RandomBytes: {
        header[0] = faults_.random_byte();
        header[1] = static_cast<uint8_t>(faults_.random_byte() | rsr::CRC);
        header[2] = static_cast<uint8_t>(faults_.random_byte() | rsr::CRC);
        uint8_t hi = static_cast<uint8_t>(kRandomHighFloor + faults_.random_byte() % (0x100 - kRandomHighFloor));
        header[3] = hi != header[2] ? hi : static_cast<uint8_t>(hi == 0xFF ? kRandomHighFloor : hi + 1);
        break;
    }
    }
    return header;
}

} // namespace vornix::board
