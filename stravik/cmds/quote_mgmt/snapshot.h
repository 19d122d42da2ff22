#pragma once
// The start-up quote snapshot of a console client: the contracts of the live
// quote table, kept in the persistent cache under ("quotes", "client-<id>")
// as {"contracts": [contract, ...]} (docs/quote-snapshot.md).
//
// `wlsnap` writes it after every change of the live quote table; the console
// reloads its own client's snapshot when it starts, and `wlloadsnap` reloads
// any client's. Used on the console loop.
#include "brimo/cache.h"
#include "brimo/state.h"

#include <string>
#include <vector>

namespace stravik::cmds::quote_mgmt {

// ("quotes", "client-12") for client id 12.
brimo::CacheKey snapshotKey(int clientId);

// The contracts of the live quotes in table order, one per contract id; a
// contract without id (a spread) is kept unless an equal one already is.
std::vector<brimo::Contract> snapshotContracts(brimo::State& state);

// Stores the snapshot of this console's client, replacing the earlier one.
// Errors of the cache reach the caller.
void saveSnapshot(brimo::State& state);

// Hands every contract of the snapshot of `clientId` to the live quote
// table and logs "Restored {} quotes from snapshot". A spread's leg ids the
// console does not know are qualified first, so it returns under its legs'
// names. An entry that does not decode to a contract is skipped with one
// warning naming it; the rest still load. False, silently, when there is no
// snapshot or it is empty or not a record. Errors of the broker reach the
// caller.
corvane::awaitable<bool> loadSnapshot(brimo::State& state, int clientId);

// The same for a snapshot record already read (`wlrestore` of a group that
// is a snapshot): false, silently, when it is empty or not a record.
corvane::awaitable<bool> restoreSnapshot(brimo::State& state, corvane::Value record);

}  // namespace stravik::cmds::quote_mgmt
