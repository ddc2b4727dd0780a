// A scenario file (TOML) read into plain values: the machine, its adapters
// with their configuration keywords, boards and bindings, the peers on the
// segment, faults and events at given times, the outputs and what the run
// must show. Every key is checked: an unknown key, a value of the wrong type
// or out of range is an error naming the file, the line and the key.
// scenarios/README.md documents every key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/hal/clock.h"
#include "host/wire/mac_address.h"

namespace vornix::scenario {

using wire::MacAddress;
using hal::Nanoseconds;

// One expectation: a named figure of a scope compared with a number
// ("delivered_min = 100" is {delivered, AtLeast, 100}).
enum class Compare { AtLeast, AtMost, Equal };
struct Check {
    std::string metric;
    Compare compare = Compare::Equal;
    double value = 0;
    std::string key;   // as written, for the report
};

struct Expectations {
    std::vector<Check> checks;
    // Entries "NDIS_ERROR_CODE_X" (the code only) or "NDIS_ERROR_CODE_X 0x00000310"
    // (code and values), in the order they must be written; empty list: no entry.
    std::optional<std::vector<std::string>> error_log;
    std::optional<bool> refused;   // adapters: the driver refuses to initialize it
};

// A configuration keyword as the wrapper's store holds it.
struct Keyword {
    std::string name;
    enum class Type { Hex, Decimal, String } type = Type::Hex;
    uint32_t integer = 0;
    std::string text;
};

enum class BoardForm { Isa, MicroChannel, PcCard };

struct MemoryRegionSpec {
    uint32_t start = 0;
    uint32_t size = 0;
};

struct BoardSpec {
    BoardForm form = BoardForm::Isa;
    bool slot_16bit = true;
    std::optional<uint32_t> io_base;      // default: the IoBaseAddress keyword, else 0x300
    std::optional<unsigned> irq;          // default: the InterruptNumber keyword, else 3
    MacAddress station_address{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    bool station_address_given = false;
    std::vector<uint8_t> prom;            // 32 bytes, or empty
    std::vector<MemoryRegionSpec> memory; // empty: the board's default
    uint16_t pos_adapter_id = 0x67B0;
    std::array<uint8_t, 4> pos_data{};
    std::optional<uint32_t> attribute_window;
    std::optional<uint32_t> attribute_size;
    bool present = true;
    bool cabled = true;
};

enum class BindingKind { Traffic, Recording, Lwip };

struct BindingSpec {
    std::string name;
    BindingKind kind = BindingKind::Recording;
    uint32_t filter = 0x1 | 0x8;          // directed, broadcast (NDIS_PACKET_TYPE_*)
    std::vector<MacAddress> multicast;
    // Traffic: a stream to a destination ("broadcast", an adapter's or a
    // peer's name, or an address), verified byte for byte where it lands.
    std::string destination;
    uint64_t frames = 0;
    size_t min_length = 60;
    size_t max_length = 1514;
    size_t window = 8;
    uint32_t seed = 1;
    Nanoseconds start = 0;
    // Recording: fetch each whole frame through NdisTransferData.
    bool transfer = false;
    // Lwip: the TCP/IP host's address ("10.0.0.2/24"), its echo, discard
    // and HTTP services, and an optional ping of another address.
    std::string ip;
    bool services = true;
    std::string ping;
    unsigned ping_count = 0;
    Expectations expect;
    int line = 0;
};

struct AdapterSpec {
    std::string name;
    std::vector<Keyword> keywords;
    BoardSpec board;
    std::vector<BindingSpec> bindings;
    Expectations expect;
    int line = 0;
};

enum class PeerKind { Source, Sink, Reflector, PcapReplay };

struct SizeWeight {
    size_t size = 60;
    uint32_t weight = 1;
};

struct PeerSpec {
    std::string name;
    PeerKind kind = PeerKind::Sink;
    MacAddress address{};
    bool address_given = false;
    // Source: a traffic stream to one station ("broadcast", a station's name
    // or an address), or to multicast groups taken in turn.
    std::string destination;
    std::vector<MacAddress> groups;
    double rate_fps = 0;                  // 0: back to back, at line rate
    uint64_t frames = 0;                  // 0: until `stop` or the end
    size_t length = 60;                   // fixed size, unless min/max or sizes
    std::optional<size_t> min_length, max_length;
    std::vector<SizeWeight> sizes;
    uint32_t stream = 100;
    uint32_t seed = 1;
    Nanoseconds start = 0;
    std::optional<Nanoseconds> stop;
    // Sink.
    bool check_traffic = true;
    // Reflector.
    bool any_destination = false;
    Nanoseconds turnaround = 0;
    size_t queue = 16;
    // Pcap replay: file relative to the scenario file.
    std::string file;
    Expectations expect;
    int line = 0;
};

// A fault a scenario injects into a board or the wrapper.
enum class InjectedFault {
    // board: standing
    FreezeCrda, SuppressRdc, SuppressRst, RemoveCard, ForceCr,
    // board: counted or immediate
    DamageHeaders, AbortTransmits, ClearTsrPtx, ForceOverwrite, CrcErrors, AlignmentErrors, OverflowTally,
    // wrapper
    FailAllocation, RefuseRegistration, RefuseConfiguration, RefusePorts, RefuseInterrupt, RefuseMapping,
};

struct FaultSpec {
    Nanoseconds at = 0;
    InjectedFault kind = InjectedFault::AbortTransmits;
    std::string adapter;        // board faults
    unsigned count = 1;         // counted faults; the nth allocation for fail_allocation
    bool on = true;             // standing faults: false clears
    uint8_t value = 0;          // force_cr
    int damage = 0;             // board::HeaderDamage
    int tally = 0;              // board::Tally
    uint32_t status = 0xC000009A;  // refusals: NDIS_STATUS_RESOURCES
    int line = 0;
};

struct RandomFaultsSpec {
    uint64_t seed = 1;
    double rate_per_second = 0;
    std::vector<InjectedFault> kinds;
    std::vector<std::string> adapters;    // empty: every adapter
    Nanoseconds from = 0;
    std::optional<Nanoseconds> to;
};

enum class EventAction { Reset, Halt };
// One reset or halt; an [[event]] with `every` stands for several.
struct EventSpec {
    Nanoseconds at = 0;
    EventAction action = EventAction::Reset;
    std::string adapter;
    int line = 0;
    size_t entry = 0;   // which [[event]] of the file, from 0
};

struct OutputSpec {
    std::string pcap, stats, trace, timeline, perfetto;
};

struct Scenario {
    std::string path;             // as given
    std::string directory;        // of the file, for files it names
    std::string description;
    Nanoseconds duration = 0;
    int processors = 1;
    std::string cpu;              // the processor's profile; empty: the program's choice
    std::optional<Nanoseconds> bus_cycle_8bit;
    std::optional<Nanoseconds> bus_cycle_16bit;
    std::vector<AdapterSpec> adapters;
    std::vector<PeerSpec> peers;
    std::vector<FaultSpec> faults;
    std::optional<RandomFaultsSpec> random_faults;
    std::vector<EventSpec> events;
    OutputSpec output;
    Expectations expect;
};

// Reads and checks the file. On failure returns nothing and sets `error` to
// one line: "FILE:LINE:COLUMN: KEY: what is wrong".
std::optional<Scenario> load_scenario(const std::string& path, std::string& error);
// The same from text already in memory (`path` names it in messages).
std::optional<Scenario> parse_scenario(const std::string& text, const std::string& path, std::string& error);

// "200ms", "1.5 s", "250us", "40 ns": virtual time, a decimal number and its
// unit, spaces around either allowed; nothing when malformed, or finer than
// the clock's nanosecond ("0.5ns"), with the reason in `why` when given.
std::optional<Nanoseconds> parse_duration(const std::string& text, std::string* why = nullptr);
// A time as a file writes it, in the largest unit that keeps it short
// ("60ms", "1.5s", "250us", "40ns").
std::string format_duration(Nanoseconds t);
// Addresses are read and written in the wire's one form (host/wire/mac_address.h).
using wire::format_mac;
using wire::parse_mac;

const char* injected_fault_key(InjectedFault kind);
bool fault_is_wrapper(InjectedFault kind);

// The figures each scope can be checked on (the keys of its expect table,
// each also with _min and _max).
const std::vector<std::string>& run_metrics();
const std::vector<std::string>& adapter_metrics();
const std::vector<std::string>& binding_metrics();
const std::vector<std::string>& lwip_binding_metrics();
const std::vector<std::string>& peer_metrics();

} // namespace vornix::scenario
