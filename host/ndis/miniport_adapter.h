// One adapter as the wrapper keeps it. The miniport block comes first, so
// the MiniportAdapterHandle given to the driver points at it; the driver
// finds the Ethernet filter through its EthDB. Around it: the adapter's
// configuration store and POS identity, its error log, the attributes the
// driver set, its Ethernet filter and bindings, and where it stands.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/ndis/config_store.h"
#include "host/ndis/error_log.h"
#include "host/ndis/eth_filter.h"
#include "host/ndis/resources.h"

namespace vornix::ndis {

class Dispatcher;

enum class AdapterState { Configured, Initializing, Running, Failed, Halted };
const char* adapter_state_name(AdapterState state);

// The Micro Channel POS registers of the adapter's slot.
struct PosIdentity {
    USHORT adapter_id = 0;
    std::array<UCHAR, 4> data{};  // PosData1 to PosData4
    UINT channel = 1;
};

struct AdapterSetup {
    std::string name = "adapter";
    std::vector<NDIS_MEDIUM> media{NdisMedium802_3};
    std::optional<PosIdentity> pos;
};

// What NdisMSetAttributes recorded.
struct Attributes {
    bool set = false;
    NDIS_HANDLE context = nullptr;
    bool bus_master = false;
    NDIS_INTERFACE_TYPE interface_type = NdisInterfaceInternal;
};

// Sentinel for a medium index the initialize handler never wrote.
constexpr UINT kNoMediumSelected = 0xFFFFFFFF;

class MiniportAdapter {
public:
    MiniportAdapter(AdapterSetup setup, Dispatcher& dispatcher, FaultLog& faults);
    MiniportAdapter(const MiniportAdapter&) = delete;
    MiniportAdapter& operator=(const MiniportAdapter&) = delete;

    // Must stay the first member: the handle points at it.
    NDIS_MINIPORT_BLOCK block{};

    NDIS_HANDLE handle() { return &block; }
    // The WrapperConfigurationContext given with the initialize call.
    NDIS_HANDLE configuration_context() { return &configuration_tag_; }
    bool owns_configuration_context(NDIS_HANDLE context) const { return context == &configuration_tag_; }

    const std::string& name() const { return setup_.name; }
    Owner owner() const { return {this, setup_.name}; }
    ConfigStore& config() { return config_; }
    std::vector<NDIS_MEDIUM>& media() { return setup_.media; }
    std::optional<PosIdentity>& pos() { return setup_.pos; }
    ErrorLog& error_log() { return error_log_; }
    EthFilter& filter() { return filter_; }

    const Attributes& attributes() const { return attributes_; }
    void set_attributes(Attributes a) { attributes_ = a; }
    NDIS_HANDLE context() const { return attributes_.context; }

    AdapterState state() const { return state_; }
    void set_state(AdapterState s) { state_ = s; }
    NDIS_STATUS initialize_status() const { return initialize_status_; }
    UINT selected_medium() const { return selected_medium_; }
    void record_initialize(NDIS_STATUS status, UINT selected)
    {
        initialize_status_ = status;
        selected_medium_ = selected;
    }

private:
    struct ConfigurationTag {
        MiniportAdapter* adapter;
    };

    AdapterSetup setup_;
    ConfigurationTag configuration_tag_{this};
    ConfigStore config_;
    ErrorLog error_log_;
    Attributes attributes_;
    EthFilter filter_;
    AdapterState state_ = AdapterState::Configured;
    NDIS_STATUS initialize_status_ = NDIS_STATUS_FAILURE;
    UINT selected_medium_ = kNoMediumSelected;
};

} // namespace vornix::ndis
