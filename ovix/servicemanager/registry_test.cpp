#include "registry.h"

#include <gtest/gtest.h>

#include <ovix/service_manager.h>

namespace ovix::servicemanager {
namespace {

std::vector<std::u16string> unitsOf(const std::vector<const String16*>& names) {
  std::vector<std::u16string> units;
  for (const String16* name : names) units.push_back(name->units());
  return units;
}

TEST(Registry, KeepsOneOwnerPerNameAndDropsAnOwnersNamesTogether) {
  Registry registry(100);
  EXPECT_EQ(registry.add(String16("a"), 1), kOk);
  EXPECT_EQ(registry.add(String16("a"), 1), kOk);  // again by its owner
  EXPECT_EQ(registry.add(String16("a"), 2), kAlreadyExists);
  EXPECT_EQ(registry.add(String16("b"), 1), kOk);
  EXPECT_EQ(registry.add(String16("c"), 2), kOk);
  EXPECT_EQ(registry.find(String16("a")), 1u);
  EXPECT_EQ(registry.dropOwner(1), 2u);
  EXPECT_FALSE(registry.find(String16("a")));
  EXPECT_EQ(registry.find(String16("c")), 2u);
  EXPECT_EQ(registry.add(String16("a"), 2), kOk);  // free again
}

TEST(Registry, AcceptsNamesOfOneTo255UnitsOnly) {
  Registry registry(100);
  EXPECT_EQ(registry.add(String16(), 1), kBadValue);
  EXPECT_EQ(registry.add(String16(std::u16string(kMaxServiceNameLength, u'x')), 1), kOk);
  EXPECT_EQ(registry.add(String16(std::u16string(kMaxServiceNameLength + 1, u'x')), 1), kBadValue);
}

TEST(Registry, RefusesNamesPastItsLimit) {
  Registry registry(2);
  EXPECT_EQ(registry.add(String16("a"), 1), kOk);
  EXPECT_EQ(registry.add(String16("b"), 1), kOk);
  EXPECT_EQ(registry.add(String16("c"), 1), kLimitExceeded);
}

TEST(Registry, PagesThroughNamesInCodeUnitOrder) {
  Registry registry(100);
  for (const char* name : {"b", "a", "\xC3\xB6", "B", "ab", "z"}) {
    ASSERT_EQ(registry.add(String16(name), 1), kOk);
  }
  bool more = true;
  EXPECT_EQ(unitsOf(registry.page(std::nullopt, 1 << 20, &more)),
            (std::vector<std::u16string>{u"B", u"a", u"ab", u"b", u"z", u"\u00F6"}));
  EXPECT_FALSE(more);

  // One unit encodes in 8 bytes, two in 12: pages of 20 bytes, resumed after the last name seen.
  auto page = registry.page(std::nullopt, 20, &more);
  EXPECT_EQ(unitsOf(page), (std::vector<std::u16string>{u"B", u"a"}));
  EXPECT_TRUE(more);
  page = registry.page(String16("a"), 20, &more);
  EXPECT_EQ(unitsOf(page), (std::vector<std::u16string>{u"ab", u"b"}));
  // Resuming after a name that has gone meanwhile still continues in order.
  page = registry.page(String16("c"), 20, &more);
  EXPECT_EQ(unitsOf(page), (std::vector<std::u16string>{u"z", u"\u00F6"}));
  EXPECT_FALSE(more);
  // A page never comes back empty while names remain, however small the budget.
  EXPECT_EQ(registry.page(std::nullopt, 1, &more).size(), 1u);
}

}  // namespace
}  // namespace ovix::servicemanager
