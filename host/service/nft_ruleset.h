#pragma once
// The Linux block as nftables text: one table `inet corvane`, written whole so that `nft -f`
// replaces it in one transaction, and the check of the table the kernel then lists.

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "service/block_policy.h"

namespace corvane {

inline constexpr const char* kNftTable = "corvane";

// The table made anew: an empty table first, so that the delete never fails, then the delete
// and the new table, all one transaction for `nft -f` (it applies all or nothing). The engine's
// user is named by its uid, resolved by the caller.
std::string nft_block_ruleset(const BlockPolicy& policy, unsigned engine_uid);
// The table removed, whether or not it is there, again as one transaction.
std::string nft_unblock_ruleset();

// Whether the listing of `nft -j list table inet corvane` is the table `policy` asks for: both
// chains hooked with policy drop, the tunnel accepted, and a reject as the last rule of each.
Result<void> check_nft_listing(const nlohmann::json& listing, const BlockPolicy& policy);

}  // namespace corvane
