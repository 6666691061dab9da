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

TEST(Registry, AcceptsOnlyNamesThatCannotBreakOrForgeALine) {
  const struct {
    std::u16string name;
    bool valid;
  } cases[] = {
      {u"demo.echo", true},
      {u"caf\u00E9.\u4E2D\u6587", true},
      {u"emoji.\U0001F600", true},      // a surrogate pair
      {u"$(touch${IFS}/tmp/x)", true},  // odd, but printed as it is it forges nothing
      {u"", false},
      {std::u16string(u"bank.payments") + u'\0', false},  // prints like bank.payments
      {u"a\nb", false},
      {u"a\rb", false},
      {u"a\tb", false},
      {u"\x1b[2Jx", false},
      {u"a\x7f", false},
      {u"a\u0085b", false},  // C1
      {u"a\u009bb", false},
      {u"a b", false},
      {u"a\u00A0b", false},
      {u"a\u2028b", false},
      {u"a\u3000b", false},
      {u"lone.\xD800", false},
      {u"lone.\xDC00x", false},
      {u"swapped.\xDC00\xD800", false},
      // Names that print like others: invisible and bidirectional formatting.
      {u"bank\u200B.payments", false},
      {u"bank.payments\u00AD", false},
      {u"\uFEFFbank.payments", false},
      {u"bank.\u202Estnemyap", false},
      {u"bank.\u2066x\u2069", false},
      {u"tag.\U000E0041", false},
      {u"hangul.\u3164", false},
      {u"cgj.\u034F", false},  // the rest of the default-ignorable characters, a range each
      {u"khmer.\u17B4", false},
      {u"mongolian.\u180B", false},
      {u"selector.\uFE0F", false},
      {u"special.\uFFF0", false},
      {u"selector.\U000E0100", false},
      {u"nearby.\u2024ok", true},  // a visible character that merely looks like another
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidServiceName(String16(c.name)), c.valid) << String16(c.name).toUtf8();
    Registry registry(10);
    EXPECT_EQ(registry.add(String16(c.name), 1), c.valid ? kOk : kBadValue);
  }
}

TEST(Registry, DropsExactlyTheNamesItsOwnerHoldsAfterTransfers) {
  Registry registry(100);
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(registry.add(String16(name), 1, 7), kOk);
  ASSERT_EQ(registry.add(String16("e"), 2, 3), kOk);
  registry.transfer(String16("b"), 2, 9);  // moved to owner 2 with its new handle
  EXPECT_EQ(registry.entry(String16("b"))->handle, 9u);
  EXPECT_EQ(registry.namesOf(1), 3u);
  EXPECT_EQ(registry.namesOf(2), 2u);
  EXPECT_EQ(registry.dropOwner(1), 3u);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.find(String16("b")), 2u);
  EXPECT_EQ(registry.dropOwner(1), 0u);
  EXPECT_EQ(registry.dropOwner(2), 2u);
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace ovix::servicemanager
