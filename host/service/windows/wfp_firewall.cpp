/*
 * Blocks network traffic outside the tunnel with Windows Filtering Platform filters, and lifts
 * that block again. block() opens an engine session, looks up the engine program and the tunnel
 * interface, then in one transaction removes the earlier objects and adds a provider, a sublayer
 * and the filters that the Filters class builds for each layer. unblock() runs the same
 * remove_all() in a transaction of its own. Both find the objects by fixed keys instead of
 * remembered state, so either may be called first or repeated.
 */
#include "service/windows/wfp_firewall.h"

// In blocks, in the order Windows needs.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <windows.h>

#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "platform/win32/text.h"

namespace corvane {
namespace {

// The platform's own keys for the layers and conditions, which the MinGW-w64 headers lack.
constexpr GUID kConnectV4{
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConnectV6{
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kAcceptV4{
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kAcceptV6{
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionFlags{
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionAppId{
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionLocalInterface{
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionRemoteAddress{
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionRemotePort{
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// In the ALE layers an ICMP type is carried as the local port.
constexpr GUID kConditionLocalPort{
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionProtocol{
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

// Corvane's own keys: fixed, so any run of the service (or the uninstaller) finds them.
constexpr GUID kProvider{
    0x6f1e2c3a, 0x8d4b, 0x4e7f, {0x9a, 0x21, 0x5c, 0x0b, 0x7e, 0x3d, 0x41, 0x10}};
constexpr GUID kSublayer{
    0x6f1e2c3a, 0x8d4b, 0x4e7f, {0x9a, 0x21, 0x5c, 0x0b, 0x7e, 0x3d, 0x41, 0x20}};
// Filter n has this key with n in its last byte.
constexpr GUID kFilterBase{
    0x6f1e2c3a, 0x8d4b, 0x4e7f, {0x9a, 0x21, 0x5c, 0x0b, 0x7e, 0x3d, 0x42, 0x00}};
// Bounds both sides: add() refuses an index from here on, and remove_all() tries each index below
// it. Lowering it would leave behind filters that an earlier run stored under the higher indexes.
constexpr int kMaxFilters = 64;

constexpr UINT8 kIcmpV6 = 58;
constexpr UINT8 kUdp = 17;
constexpr UINT32 kRpcAuthnWinNt = 10;

// Joins the prefix, the step that failed and the system's text for the code into one message.
std::string failure(const char* step, DWORD code) {
    return std::string(kBlockFailedPrefix) + step + ": " + system_error_text(code);
}

// Closes the session on every way out. Closing also drops a transaction that is still open, so an
// early return leaves no half-made change.
struct Engine {
    HANDLE handle = nullptr;
    ~Engine() {
        if (handle != nullptr)
            FwpmEngineClose0(handle);
    }
};

// A session that is not dynamic: what it adds stays when the service ends.
DWORD open_engine(Engine& engine) {
    // No flags are set, in particular not the dynamic one, under which the system would delete the
    // objects as the session closes.
    FWPM_SESSION0 session{};
    std::wstring name = L"Corvane";
    session.displayData.name = name.data();
    return FwpmEngineOpen0(nullptr, kRpcAuthnWinNt, nullptr, &session, &engine.handle);
}

// The index must fit in one byte, which kMaxFilters ensures: index 10 gives the base key with 0x0A
// at its end.
GUID filter_key(int index) {
    GUID key = kFilterBase;
    key.Data4[7] = static_cast<unsigned char>(index);
    return key;
}

// True when the object is gone after a delete, whether it was just removed or never existed. The
// casts are needed because the FWP_E_ codes are signed and the calls return a DWORD.
bool absent(DWORD code) {
    return code == ERROR_SUCCESS || code == static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND) ||
           code == static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND) ||
           code == static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND);
}

// Removes every object of Corvane's, inside the caller's transaction; nothing there is fine.
DWORD remove_all(HANDLE engine) {
    // All keys are tried, since the number of filters in place depends on the policy and tunnel of
    // the earlier call. Filters go before the sublayer and the sublayer before the provider,
    // because an object that others still refer to can't be deleted.
    for (int i = 0; i < kMaxFilters; ++i) {
        const GUID key = filter_key(i);
        if (const DWORD code = FwpmFilterDeleteByKey0(engine, &key); !absent(code))
            return code;
    }
    if (const DWORD code = FwpmSubLayerDeleteByKey0(engine, &kSublayer); !absent(code))
        return code;
    if (const DWORD code = FwpmProviderDeleteByKey0(engine, &kProvider); !absent(code))
        return code;
    return ERROR_SUCCESS;
}

struct Layer {
    const GUID* key;
    bool v6;
};
// Outgoing connections and accepted incoming ones, for each address family. add_all() gives every
// layer its own full set, as a filter belongs to one layer only.
constexpr std::array<Layer, 4> kLayers = {
    {{&kConnectV4, false}, {&kConnectV6, true}, {&kAcceptV4, false}, {&kAcceptV6, true}}};

// The filters of one block, built with the storage their conditions point to.
class Filters {
  public:
    // Keeps the policy by reference and the other two as pointers, so all three must outlive this
    // object. A null pointer means that its permit is left out.
    Filters(const BlockPolicy& policy, FWP_BYTE_BLOB* engine_app, const NET_LUID* tunnel)
        : policy_(policy), engine_app_(engine_app), tunnel_(tunnel) {}

    DWORD add_all(HANDLE engine) {
        // Runs on across the layers, because it becomes the filter's key. With the program, the
        // tunnel and the LAN all permitted, a v4 layer takes 6 filters and a v6 layer 7, so the
        // four use 0 to 25.
        int index = 0;
        for (const Layer& layer : kLayers) {
            // Permits first, at the weights above the block's 0.
            std::vector<FWPM_FILTER_CONDITION0> loopback{flag(FWP_CONDITION_FLAG_IS_LOOPBACK)};
            // Within the sublayer a higher weight is tried first and the first match decides.
            // Permits therefore need a weight above 0; those that share 12 can't conflict, as both
            // permit.
            if (const DWORD code = add(engine, layer, index++, 15, FWP_ACTION_PERMIT, loopback))
                return code;
            if (engine_app_ != nullptr) {
                std::vector<FWPM_FILTER_CONDITION0> app{blob(kConditionAppId, engine_app_)};
                if (const DWORD code = add(engine, layer, index++, 14, FWP_ACTION_PERMIT, app))
                    return code;
            }
            // Without a known interface there is no tunnel permit, and traffic through the tunnel
            // is blocked unless another permit matches it.
            if (tunnel_ != nullptr) {
                std::vector<FWPM_FILTER_CONDITION0> tunnel{luid(tunnel_)};
                if (const DWORD code = add(engine, layer, index++, 13, FWP_ACTION_PERMIT, tunnel))
                    return code;
            }
            // DHCP: the server's port, either family.
            std::vector<FWPM_FILTER_CONDITION0> dhcp{
                uint8(kConditionProtocol, kUdp), uint16(kConditionRemotePort, layer.v6 ? 547 : 67)};
            // The two conditions name different fields, so both must hold: UDP and remote port 67,
            // or 547 on a v6 layer.
            if (const DWORD code = add(engine, layer, index++, 12, FWP_ACTION_PERMIT, dhcp))
                return code;
            if (layer.v6) {
                // Neighbour discovery: router and neighbour solicitations and adverts, redirects.
                std::vector<FWPM_FILTER_CONDITION0> ndp{uint8(kConditionProtocol, kIcmpV6)};
                // The five types are alternatives on one field, while the protocol is a further
                // demand: ICMPv6 and any type from 133 to 137.
                for (UINT16 type = 133; type <= 137; ++type)
                    ndp.push_back(uint16(kConditionLocalPort, type));
                if (const DWORD code = add(engine, layer, index++, 12, FWP_ACTION_PERMIT, ndp))
                    return code;
            }
            if (policy_.allow_lan) {
                std::vector<FWPM_FILTER_CONDITION0> lan = local_network(layer.v6);
                if (const DWORD code = add(engine, layer, index++, 11, FWP_ACTION_PERMIT, lan))
                    return code;
            }
            // A filter without conditions matches everything in its layer, so this one catches
            // whatever no permit took.
            std::vector<FWPM_FILTER_CONDITION0> none;
            if (const DWORD code = add(engine, layer, index++, 0, FWP_ACTION_BLOCK, none))
                return code;
        }
        return ERROR_SUCCESS;
    }

  private:
    static FWPM_FILTER_CONDITION0 flag(UINT32 flags) {
        // Matches when all the given bits are set in the traffic's flags; its other flags make no
        // difference.
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = kConditionFlags;
        c.matchType = FWP_MATCH_FLAGS_ALL_SET;
        c.conditionValue.type = FWP_UINT32;
        c.conditionValue.uint32 = flags;
        return c;
    }
    static FWPM_FILTER_CONDITION0 blob(const GUID& field, FWP_BYTE_BLOB* value) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = field;
        c.matchType = FWP_MATCH_EQUAL;
        c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        // Only the pointer is stored, so the blob must stay allocated until the filter has been
        // added.
        c.conditionValue.byteBlob = value;
        return c;
    }
    // A 64-bit value is passed by pointer, unlike the 8- and 16-bit ones below, so it is first
    // copied into luids_ to give it a lasting place.
    FWPM_FILTER_CONDITION0 luid(const NET_LUID* value) {
        luids_.push_back(value->Value);
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = kConditionLocalInterface;
        c.matchType = FWP_MATCH_EQUAL;
        c.conditionValue.type = FWP_UINT64;
        c.conditionValue.uint64 = &luids_.back();
        return c;
    }
    static FWPM_FILTER_CONDITION0 uint8(const GUID& field, UINT8 value) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = field;
        c.matchType = FWP_MATCH_EQUAL;
        c.conditionValue.type = FWP_UINT8;
        c.conditionValue.uint8 = value;
        return c;
    }
    static FWPM_FILTER_CONDITION0 uint16(const GUID& field, UINT16 value) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = field;
        c.matchType = FWP_MATCH_EQUAL;
        c.conditionValue.type = FWP_UINT16;
        c.conditionValue.uint16 = value;
        return c;
    }
    // Conditions on one field are alternatives: any of the ranges.
    std::vector<FWPM_FILTER_CONDITION0> local_network(bool v6) {
        std::vector<FWPM_FILTER_CONDITION0> conditions;
        if (!v6) {
            // Address and mask in host byte order, for the private, link-local, multicast and
            // broadcast ranges. The mask marks the bits that must agree: 0xAC100000 with
            // 0xFFF00000 fixes the top 12 bits and so covers 0xAC100000 to 0xAC1FFFFF.
            const std::array<std::pair<UINT32, UINT32>, 6> ranges = {{{0x0A000000, 0xFF000000},
                                                                      {0xAC100000, 0xFFF00000},
                                                                      {0xC0A80000, 0xFFFF0000},
                                                                      {0xA9FE0000, 0xFFFF0000},
                                                                      {0xE0000000, 0xF0000000},
                                                                      {0xFFFFFFFF, 0xFFFFFFFF}}};
            for (const auto& [address, mask] : ranges) {
                v4_.push_back({address, mask});
                FWPM_FILTER_CONDITION0 c{};
                c.fieldKey = kConditionRemoteAddress;
                c.matchType = FWP_MATCH_EQUAL;
                c.conditionValue.type = FWP_V4_ADDR_MASK;
                // Points at the copy in the deque, not at the loop's own pair, which is gone by
                // the time the filter is added.
                c.conditionValue.v4AddrMask = &v4_.back();
                conditions.push_back(c);
            }
            return conditions;
        }
        // First byte and prefix length of the unique local, link-local and multicast ranges.
        const std::array<std::pair<UINT8, UINT8>, 3> prefixes = {
            {{0xFC, 7}, {0xFE, 10}, {0xFF, 8}}};
        for (const auto& [first, length] : prefixes) {
            FWP_V6_ADDR_AND_MASK range{};
            range.addr[0] = first;
            // A 10-bit prefix reaches two bits into the second byte, and 0x80 sets them to binary
            // 10. The 7- and 8-bit prefixes end within the first byte, so the rest stays zero.
            if (first == 0xFE)
                range.addr[1] = 0x80;
            range.prefixLength = length;
            v6_.push_back(range);
            FWPM_FILTER_CONDITION0 c{};
            c.fieldKey = kConditionRemoteAddress;
            c.matchType = FWP_MATCH_EQUAL;
            c.conditionValue.type = FWP_V6_ADDR_MASK;
            c.conditionValue.v6AddrMask = &v6_.back();
            conditions.push_back(c);
        }
        return conditions;
    }

    DWORD add(HANDLE engine, const Layer& layer, int index, UINT8 weight, FWP_ACTION_TYPE action,
              std::vector<FWPM_FILTER_CONDITION0>& conditions) {
        // Refused because remove_all() would not find a filter with such a key. The caller then
        // aborts the whole transaction.
        if (index >= kMaxFilters)
            return ERROR_INVALID_PARAMETER;
        std::wstring name = L"Corvane: block outside the tunnel";
        FWPM_FILTER0 filter{};
        filter.filterKey = filter_key(index);
        filter.displayData.name = name.data();
        filter.providerKey = const_cast<GUID*>(&kProvider);
        filter.layerKey = *layer.key;
        filter.subLayerKey = kSublayer;
        // As an 8-bit value the weight names one of the ranges 0 to 15, and the system places the
        // filter within that range.
        filter.weight.type = FWP_UINT8;
        filter.weight.uint8 = weight;
        filter.numFilterConditions = static_cast<UINT32>(conditions.size());
        // The name and conditions are borrowed for the call below, so both must live until it
        // returns.
        filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
        filter.action.type = action;
        return FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
    }

    const BlockPolicy& policy_;
    FWP_BYTE_BLOB* engine_app_;
    const NET_LUID* tunnel_;
    // Deques: what the conditions point to stays where it is as more is added.
    std::deque<UINT64> luids_;
    std::deque<FWP_V4_ADDR_AND_MASK> v4_;
    std::deque<FWP_V6_ADDR_AND_MASK> v6_;
};

}  // namespace

WfpFirewall::WfpFirewall(std::filesystem::path engine) : engine_(std::move(engine)) {}

Result<void> WfpFirewall::block(const BlockPolicy& policy) {
    // Checked before anything is opened, so a bad name leaves a block already in place untouched.
    if (!valid_interface_name(policy.tunnel))
        return fail(kBadTunnelName);
    Engine engine;
    if (const DWORD code = open_engine(engine); code != ERROR_SUCCESS)
        return fail(failure("FwpmEngineOpen0", code));
    // Allocated by the system and freed after the transaction. If the program's file can't be
    // resolved, the method ends before the transaction starts, and the earlier block stays.
    FWP_BYTE_BLOB* app = nullptr;
    if (const DWORD code = FwpmGetAppIdFromFileName0(engine_.wstring().c_str(), &app);
        code != ERROR_SUCCESS) {
        return fail(failure("FwpmGetAppIdFromFileName0", code));
    }
    NET_LUID tunnel{};
    // A missing interface is not an error: the block then goes up without the tunnel permit, and a
    // later call made once the interface exists adds it.
    const bool tunnel_found =
        ConvertInterfaceAliasToLuid(to_wide(policy.tunnel).c_str(), &tunnel) == NO_ERROR;

    // From here each step runs only if all before it succeeded, and step keeps the name of the
    // last one tried for the message. The old block stays in force until the commit, so replacing
    // it leaves no gap.
    DWORD code = FwpmTransactionBegin0(engine.handle, 0);
    const char* step = "FwpmTransactionBegin0";
    if (code == ERROR_SUCCESS) {
        step = "remove";
        code = remove_all(engine.handle);
    }
    std::wstring name = L"Corvane";
    if (code == ERROR_SUCCESS) {
        step = "FwpmProviderAdd0";
        FWPM_PROVIDER0 provider{};
        provider.providerKey = kProvider;
        provider.displayData.name = name.data();
        code = FwpmProviderAdd0(engine.handle, &provider, nullptr);
    }
    if (code == ERROR_SUCCESS) {
        step = "FwpmSubLayerAdd0";
        FWPM_SUBLAYER0 sublayer{};
        sublayer.subLayerKey = kSublayer;
        sublayer.displayData.name = name.data();
        sublayer.providerKey = const_cast<GUID*>(&kProvider);
        // Above every other sublayer: nothing another program permits gets past this block.
        sublayer.weight = 0xFFFF;
        code = FwpmSubLayerAdd0(engine.handle, &sublayer, nullptr);
    }
    if (code == ERROR_SUCCESS) {
        step = "FwpmFilterAdd0";
        // The filters need the provider and sublayer keys to exist, so they come last.
        Filters filters(policy, app, tunnel_found ? &tunnel : nullptr);
        code = filters.add_all(engine.handle);
    }
    if (code == ERROR_SUCCESS) {
        step = "FwpmTransactionCommit0";
        code = FwpmTransactionCommit0(engine.handle);
    } else {
        // Undoes the removal as well, which leaves the earlier block as it was.
        FwpmTransactionAbort0(engine.handle);
    }
    // Freed on success and failure alike, and only after add_all(), whose conditions point to it.
    FwpmFreeMemory0(reinterpret_cast<void**>(&app));
    if (code != ERROR_SUCCESS)
        return fail(failure(step, code));
    return {};
}

Result<void> WfpFirewall::unblock() {
    Engine engine;
    // Like failure(), but with the prefix for lifting the block.
    const auto lift_failure = [](const char* step, DWORD code) {
        return fail(std::string(kUnblockFailedPrefix) + step + ": " + system_error_text(code));
    };
    if (const DWORD code = open_engine(engine); code != ERROR_SUCCESS)
        return lift_failure("FwpmEngineOpen0", code);
    if (const DWORD code = FwpmTransactionBegin0(engine.handle, 0); code != ERROR_SUCCESS)
        return lift_failure("FwpmTransactionBegin0", code);
    // Finding nothing to delete counts as success, so lifting a block that isn't there succeeds
    // too. Any other error aborts, and the block stays whole instead of losing some of its
    // filters.
    if (const DWORD code = remove_all(engine.handle); code != ERROR_SUCCESS) {
        FwpmTransactionAbort0(engine.handle);
        return lift_failure("remove", code);
    }
    if (const DWORD code = FwpmTransactionCommit0(engine.handle); code != ERROR_SUCCESS)
        return lift_failure("FwpmTransactionCommit0", code);
    return {};
}

}  // namespace corvane
