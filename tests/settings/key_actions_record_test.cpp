// The key actions a lock took, as the recovery record keeps them: read back exactly
// as written, left out of a record that has none, and a malformed list costs only
// itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock/record/key_actions_record.h"
#include "lock/record/recovery_file.h"

namespace brixel::lock {
namespace {

const std::vector<TakenAction> kTaken = {
    // Terminate on BackSpace's second level, an Ungrab, a SwitchScreen to VT 1.
    {7, 22, 1, 2, {0x0c, 0, 0, 0, 0, 0, 0, 0}},
    {3, 106, 0, 1, {0x86, 'U', 'n', 'g', 'r', 'a', 'b', 0}},
    {5, 67, 3, 4, {0x0d, 0x01, 0x01, 0, 0, 0, 0, 0}},
};

const std::string kBase = R"({"pid":1,"shortcuts":[],)";

TEST(KeyActionsRecord, ReadBackExactlyAndAMalformedListCostsOnlyItself) {
  const std::string good =
      R"("key_actions":[{"device":7,"key":22,"slot":1,"of":2,"action":"0c00000000000000"},)"
      R"({"device":3,"key":106,"slot":0,"of":1,"action":"86556e6772616200"},)"
      R"({"device":5,"key":67,"slot":3,"of":4,"action":"0d01010000000000"}]})";
  const std::pair<std::string, std::vector<TakenAction>> cases[] = {
      {good, kTaken},
      {R"("inhibit_pid":null})", {}},  // a record without any: an earlier version's
      {R"("key_actions":{}})", {}},
      {R"("key_actions":[{"device":7,"key":22,"slot":2,"of":2,"action":"0c00000000000000"}]})", {}},
      {R"("key_actions":[{"device":7,"key":300,"slot":0,"of":2,"action":"0c00000000000000"}]})",
       {}},
      {R"("key_actions":[{"device":7,"key":22,"slot":0,"of":2,"action":"0c0000000000"}]})", {}},
      {R"("key_actions":[{"device":7,"key":22,"slot":0,"of":2,"action":"0C0000000000000g"}]})", {}},
  };
  std::vector<TakenAction> written;
  ASSERT_TRUE(
      key_actions_from_json(nlohmann::json::parse(key_actions_to_json(kTaken).dump()), written));
  EXPECT_EQ(written, kTaken);
  for (const auto& [members, taken] : cases) {
    std::vector<std::string> ignored;
    const std::optional<recovery_file::State> state =
        recovery_record::parse(kBase + members, &ignored);
    ASSERT_TRUE(state.has_value()) << members;  // the rest of the record still counts
    EXPECT_EQ(state->key_actions, taken) << members;
    const bool malformed = members.starts_with(R"("key_actions")") && taken.empty();
    EXPECT_EQ(ignored,
              malformed ? std::vector<std::string>{"key_actions"} : std::vector<std::string>{})
        << members;
  }
}

}  // namespace
}  // namespace brixel::lock
