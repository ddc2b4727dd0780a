/*
 * Keeps typed keyword settings and serves them through configuration handles. ConfigStore is a
 * flat list searched in order with ASCII case folding, and the two parsers turn stored text into a
 * number or into address bytes. ConfigurationService::open ties a new handle to a store; the reads
 * and close then go through usable, which records a finding for a closed or unknown handle.
 * Results of reads point into deques owned by the handle, so later reads do not disturb earlier
 * ones. A handle holds only a pointer to its store, which must therefore outlive the handle's use.
 */
#include "host/ndis/config_store.h"

namespace vornix::ndis {

namespace {

// Folds a to z only; other characters must match exactly. The parsers use it too, for hex letters
// and the 0x prefix.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool same_keyword(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// Each char becomes one UTF-16 unit without any decoding, which is correct for ASCII only.
std::u16string widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Hex letters are accepted whatever the base ('b' gives 11), so parse_integer has to compare the
// digit with its base.
int digit_value(char16_t c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (fold(c) >= u'A' && fold(c) <= u'F') {
        return fold(c) - u'A' + 10;
    }
    return -1;
}

// The counted name, up to Length bytes; no NUL is looked for.
std::optional<std::u16string_view> keyword_of(const NDIS_STRING* keyword)
{
    // A null Buffer is accepted when Length is 0 and gives an empty name.
    if (keyword == nullptr || (keyword->Length != 0 && keyword->Buffer == nullptr)) {
        return std::nullopt;
    }
    // Length counts bytes, not characters: 28 bytes give the 14 units of "NetworkAddress".
    return std::u16string_view(keyword->Buffer, keyword->Length / sizeof(WCHAR));
}

} // namespace

// ---- store ---------------------------------------------------------------

void ConfigStore::set(std::string_view keyword, ConfigValue value)
{
    std::u16string key = widen(keyword);
    // Replacing in place keeps names unique under folding, which lets find and erase stop at the
    // first match. The name keeps its first spelling.
    for (auto& [name, v] : entries_) {
        if (same_keyword(name, key)) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

void ConfigStore::set_integer(std::string_view keyword, uint32_t value)
{
    set(keyword, {NdisParameterInteger, value, {}});
}

void ConfigStore::set_hex(std::string_view keyword, uint32_t value)
{
    set(keyword, {NdisParameterHexInteger, value, {}});
}

void ConfigStore::set_string(std::string_view keyword, std::string_view text)
{
    set(keyword, {NdisParameterString, 0, widen(text)});
}

bool ConfigStore::erase(std::string_view keyword)
{
    std::u16string key = widen(keyword);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (same_keyword(it->first, key)) {
            // Erasing invalidates the iterator, so the loop must be left at once.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// The result points into entries_, so adding or erasing a keyword can invalidate it. The reads
// below use it at once and copy what they return.
const ConfigValue* ConfigStore::find(std::u16string_view keyword) const
{
    for (const auto& [name, v] : entries_) {
        if (same_keyword(name, keyword)) {
            return &v;
        }
    }
    return nullptr;
}

// ---- parsing ---------------------------------------------------------------

std::optional<uint32_t> parse_integer(std::u16string_view text, unsigned base)
{
    // "0x1F" becomes "1F" and gives 31. A bare "0x" is too short to lose its prefix and fails at
    // the 'x'.
    if (base == 16 && text.size() > 2 && text[0] == u'0' && fold(text[1]) == u'X') {
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char16_t c : text) {
        int d = digit_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) {
            return std::nullopt;
        }
        value = value * base + static_cast<unsigned>(d);
        // Checking after every digit keeps the 64-bit value from overflowing however long the text
        // is: "4294967296" is refused at its last digit.
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

std::optional<std::vector<uint8_t>> parse_network_address(std::u16string_view text)
{
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < text.size()) {
        // One separator at most is skipped, and only after a byte: "00-11:22" and "001122" both
        // give three bytes, while "-00" and "00--11" fail on the separator as a digit.
        if (!bytes.empty() && (text[i] == u'-' || text[i] == u':')) {
            i++;
        }
        // Catches an odd digit at the end, and a trailing separator as in "00-".
        if (i + 2 > text.size()) {
            return std::nullopt;
        }
        int high = digit_value(text[i]);
        int low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        i += 2;
    }
    if (bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

// ---- handles ----------------------------------------------------------------

NDIS_STATUS ConfigurationService::open(const ConfigStore& store, const std::string& adapter, NDIS_HANDLE* handle)
{
    // A planned status replaces the open: no handle is made and opens_ does not count it. The plan
    // is left set, so the next open meets it too.
    if (plan_.open_configuration) {
        *handle = nullptr;
        return *plan_.open_configuration;
    }
    // Handles are allocated one by one because their addresses are the NDIS_HANDLE values and must
    // not move when the vector grows.
    handles_.push_back(std::make_unique<Handle>());
    handles_.back()->store = &store;
    handles_.back()->adapter = adapter;
    *handle = handles_.back().get();
    opens_++;
    return NDIS_STATUS_SUCCESS;
}

ConfigurationService::Handle* ConfigurationService::usable(NDIS_HANDLE handle, const char* call)
{
    // The caller's value is only compared with known addresses, never dereferenced, so a null or
    // stray handle ends as an unknown one.
    for (auto& h : handles_) {
        if (h.get() == handle) {
            if (!h->open) {
                faults_.record(Finding::BadConfigurationHandle, h->adapter,
                               std::string(call) + " on a configuration already closed");
                return nullptr;
            }
            return h.get();
        }
    }
    faults_.record(Finding::BadConfigurationHandle, "", std::string(call) + " on an unknown configuration handle");
    return nullptr;
}

PNDIS_CONFIGURATION_PARAMETER ConfigurationService::keep(Handle& h, NDIS_CONFIGURATION_PARAMETER p)
{
    // A deque leaves its elements in place on push_back, so parameter pointers given out earlier
    // stay valid.
    h.parameters.push_back(p);
    return &h.parameters.back();
}

NDIS_STATUS ConfigurationService::read(NDIS_HANDLE handle, const NDIS_STRING* keyword, NDIS_PARAMETER_TYPE type,
                                       PNDIS_CONFIGURATION_PARAMETER* parameter)
{
    Handle* h = usable(handle, "NdisReadConfiguration");
    auto name = keyword_of(keyword);
    // A bad handle has been recorded by usable; a null name or a missing keyword just fails, with
    // no finding.
    const ConfigValue* v = (h && name) ? h->store->find(*name) : nullptr;
    if (v == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    NDIS_CONFIGURATION_PARAMETER p{};
    bool wants_number = type == NdisParameterInteger || type == NdisParameterHexInteger;
    if (v->type != NdisParameterString) {
        // A number comes back as the number it is, whatever was asked.
        p.ParameterType = v->type;
        p.ParameterData.IntegerData = v->integer;
    } else if (wants_number) {
        // The text "0x10" gives 16 when asked for as HexInteger, but fails as Integer, since 'x'
        // is no decimal digit. The result carries the type asked for.
        auto n = parse_integer(v->text, type == NdisParameterHexInteger ? 16 : 10);
        if (!n) {
            return NDIS_STATUS_FAILURE;
        }
        p.ParameterType = type;
        p.ParameterData.IntegerData = *n;
    } else {
        // The handle keeps its own copy, so a later change in the store does not reach the caller.
        // Buffer must be taken from the copy inside the deque, as a short string holds its
        // characters within the object.
        h->strings.push_back(v->text);
        std::u16string& s = h->strings.back();
        p.ParameterType = NdisParameterString;
        p.ParameterData.StringData.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
        // MaximumLength counts the terminating NUL and Length does not: "auto" gives 10 and 8.
        p.ParameterData.StringData.MaximumLength = static_cast<USHORT>((s.size() + 1) * sizeof(WCHAR));
        p.ParameterData.StringData.Buffer = s.data();
    }
    *parameter = keep(*h, p);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ConfigurationService::read_network_address(NDIS_HANDLE handle, PVOID* address, UINT* length)
{
    Handle* h = usable(handle, "NdisReadNetworkAddress");
    if (h == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    std::u16string key(kNetworkAddressKeyword.begin(), kNetworkAddressKeyword.end());
    const ConfigValue* v = h->store->find(key);
    // Only a string can hold an address; a numeric entry is not converted.
    if (v == nullptr || v->type != NdisParameterString) {
        return NDIS_STATUS_FAILURE;
    }
    auto bytes = parse_network_address(v->text);
    if (!bytes) {
        return NDIS_STATUS_FAILURE;
    }
    // The bytes are moved into the handle before their address is taken. Their number is not
    // checked here: a five-byte text is returned with length 5.
    h->addresses.push_back(std::move(*bytes));
    *address = h->addresses.back().data();
    *length = static_cast<UINT>(h->addresses.back().size());
    return NDIS_STATUS_SUCCESS;
}

void ConfigurationService::close(NDIS_HANDLE handle)
{
    Handle* h = usable(handle, "NdisCloseConfiguration");
    if (h != nullptr) {
        // The handle is only marked, and its data stays, so a second close is reported as already
        // closed.
        h->open = false;
        closes_++;
    }
}

size_t ConfigurationService::still_open(const ConfigStore& store) const
{
    size_t n = 0;
    for (const auto& h : handles_) {
        n += (h->store == &store && h->open) ? 1 : 0;
    }
    return n;
}

void ConfigurationService::report_unclosed(const ConfigStore& store, const std::string& adapter)
{
    for (auto& h : handles_) {
        if (h->store == &store && h->open) {
            // These forced closes are not added to closes_, so opens() and closes() still show the
            // difference. Clearing open keeps a second call from reporting the same handle again.
            faults_.record(Finding::UnclosedConfiguration, adapter, "configuration opened and never closed");
            h->open = false;
        }
    }
}

} // namespace vornix::ndis
